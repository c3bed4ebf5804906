// Start-up, main loop and shutdown of the server programs.
#pragma once
#include <atomic>

namespace brix {

struct BuildProfile;

extern std::atomic<int> g_server_running;
extern std::atomic<int> g_plix_running;
extern std::atomic<int> g_sorvane_running;
// Live sessions of both services and the session counter, under the sessions lock.
extern int g_open_sessions;
extern int g_session_counter;

// What the services add to the start-up; each may be left empty.
struct ServerHooks {
    // Identifies every usable slot once, in slot-number order.
    void (*identify_slots)() = nullptr;
    // Starts the relay service on its own thread.
    void (*start_sorvane)() = nullptr;
    // Closes the relay's listening socket at shutdown.
    void (*stop_sorvane)() = nullptr;
    // Runs the PLIX service on the calling thread until it ends.
    void (*run_plix)() = nullptr;
};
extern ServerHooks g_server_hooks;

struct ServerProgram {
    const BuildProfile* build;
    // Start of the PC/SC layer before enumeration (the virtual reader library reads
    // its cardconfig.txt here); may be nullptr.
    void (*start_readers)();
};

// The console server's start-up, main loop and shutdown. Returns the exit status.
int server_main(int argc, char** argv, const ServerProgram& program);

// Stop the main loop from a signal handler or a test.
void server_request_stop();

// Stops the main loop because a service cannot run: after the shutdown the process
// exits with status (non-zero, so that a supervisor restarts it).
void server_request_stop_failed(int status);

// Flushes the output and ends the process at once with status, without static
// destructors or the TLS library's exit clean-up, which session threads that outlived
// the shutdown wait could still be using.
[[noreturn]] void server_exit_now(int status);

}  // namespace brix

namespace brix {
// Fills g_server_hooks with the services built into the programs.
void install_service_hooks();
}  // namespace brix
