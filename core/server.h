// State of the running server that its start-up and both services share: the running
// flags, the session counts and the exit status. The start-up sequence itself belongs to
// the server programs (server/startup.h).
#pragma once
#include <atomic>
#include <mutex>
#include <string>

namespace brix {

extern std::atomic<int> g_server_running;
extern std::atomic<int> g_plix_running;
extern std::atomic<int> g_sorvane_running;
// Live sessions of both services and the session counter, changed under the sessions
// lock, which also guards the per-user and per-address session counts
// (core/session_limits.cpp). The count is atomic because the shutdown wait and the
// window read it without that lock.
extern std::mutex g_sessions_lock;
extern std::atomic<int> g_open_sessions;
extern int g_session_counter;

// Session numbers go on from the highest session log that trace_dir holds
// (plix_log_<n>.txt, sorvane_log_<n>.txt), so that a new run never writes over the logs
// of an earlier one. Sets the session counter once at start-up, before any session, and
// returns it (0 when there is no such log).
int session_counter_continue(const std::string& trace_dir);

// Readiness for a supervisor: the start-up names how many listeners it starts and what
// runs once all of them listen (at once for none); each listener reports when it
// listens and can serve.
void server_expect_listeners(int count, void (*ready)());
void server_listener_ready();

// Stop the main loop from a signal handler or a test.
void server_request_stop();

// Stop accepting connections and let the open sessions end (the control socket's
// "drain"); the server runs on until it is stopped.
void server_request_drain();
bool server_draining();

// Stops the main loop because a service cannot run: after the shutdown the process
// exits with status (non-zero, so that a supervisor restarts it).
void server_request_stop_failed(int status);

// The status the process exits with after the shutdown: 0 unless a service failed.
int server_exit_status();

// Flushes the output and ends the process at once with status, without static
// destructors or the TLS library's exit clean-up, which session threads that outlived
// the shutdown wait could still be using.
[[noreturn]] void server_exit_now(int status);

}  // namespace brix
