// State of the running server that its start-up and both services share: whether it
// and its services run, the session counts and the exit status. The start-up sequence
// itself belongs to the server programs (server/startup.h).
#pragma once
#include <atomic>
#include <mutex>
#include <string>

namespace brix {

// Whether the server and each service run, and how the server ends. The stop signal,
// the control socket and a service that cannot run change it; every loop of the
// services reads it.
class ServerRun {
public:
    bool running() const { return running_.load() != 0; }
    // The services' sessions go on until the shutdown ends them (end_services).
    bool plix_running() const { return plix_running_.load() != 0; }
    bool relay_running() const { return relay_running_.load() != 0; }

    // Stops the main loop and wakes the listeners; safe in a signal handler.
    void request_stop();
    // The same without waking the listeners, who see it at their next wait.
    void clear_running() { running_ = 0; }
    // Stops the main loop because a service cannot run: after the shutdown the process
    // exits with status (non-zero, so that a supervisor restarts it).
    void request_stop_failed(int status);
    // The status the process exits with after the shutdown: 0 unless a service failed.
    int exit_status() const { return exit_status_.load(); }

    // Stop accepting connections and let the open sessions end (the control socket's
    // "drain"); the server runs on until it is stopped.
    void request_drain();
    bool draining() const { return draining_.load(); }

    // The shutdown's end: the sessions still open stop at their next wait.
    void end_services() {
        relay_running_ = 0;
        plix_running_ = 0;
    }

    // Readiness for a supervisor: the start-up names how many listeners it starts and
    // what runs once all of them listen (at once for none); each listener reports when
    // it listens and can serve.
    void expect_listeners(int count, void (*ready)());
    void listener_ready();

private:
    std::atomic<int> running_{1};
    std::atomic<int> plix_running_{1};
    std::atomic<int> relay_running_{1};
    std::atomic<int> exit_status_{0};
    std::atomic<bool> draining_{false};
    std::atomic<int> listeners_expected_{0};
    std::atomic<int> listeners_ready_{0};
    std::atomic<void (*)()> ready_hook_{nullptr};
};

// The run that SIGINT and SIGTERM stop: a signal handler has nothing else to go by.
void server_stop_on_signals(ServerRun* run);
// What the stop signal does to that run (nothing before one is named).
void server_stop_signalled();

// Session numbers go on from the highest session log that trace_dir holds
// (plix_log_<n>.txt, sorvane_log_<n>.txt), so that a new run never writes over the logs
// of an earlier one. Sets the session counter of counts once at start-up, before any
// session, and returns it (0 when there is no such log).
class SessionCounts;
int session_counter_continue(SessionCounts& counts, const std::string& trace_dir);

// Flushes the output and ends the process at once with status, without static
// destructors or the TLS library's exit clean-up, which session threads that outlived
// the shutdown wait could still be using.
[[noreturn]] void server_exit_now(int status);

}  // namespace brix
