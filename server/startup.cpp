#include "server/startup.h"

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/pcsc_seam.h"
#include "core/reader.h"
#include "core/server.h"
#include "core/server_state.h"
#include "core/start_steps.h"
#include "core/tls_dates.h"
#include "platform/clock.h"
#include "platform/service_notify.h"
#include "platform/term.h"
#include "platform/thread.h"
#include "plix/server.h"
#include "relay/sorvane.h"
#include "server/command_line.h"
#include "server/control.h"
#include "server/reload.h"
#include "status/status_server.h"

namespace brix {

namespace {

bool tls_library_start() {
    // OpenSSL 3 is thread-safe by itself: no locking callbacks to install.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) return false;
    return true;
}

void on_stop_signal(int) {
    server_stop_signalled();
}

void install_stop_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    server_ignore_write_signals();
}

// The console programs show a verbose session's title as the terminal title, written
// in turn with the console's lines so that a session never waits on the terminal.
void title_to_terminal(int, const char* title) {
    const std::string sequence = terminal_title_sequence(title);
    if (!sequence.empty()) console_write_raw(sequence.data(), sequence.size());
}
void session_end_nothing(int, bool) {}
const SessionConsoleHooks kTerminalTitleHooks{title_to_terminal, title_to_terminal, session_end_nothing};

void notify_ready() {
    service_notify("READY=1");
}

// The C library gives each of up to eight heaps per core to the threads that contend
// for one; after a burst of sessions every heap keeps the pages its few live blocks
// sit on, megabytes in all. One heap per core holds the same sessions without them.
// The TLS library's record buffers (16 KB and more, taken while a session works and
// given back when it idles) are mapped apart, so that they leave no holes in the heaps
// between an idle session's small blocks. An operator's own setting in the environment
// wins.
constexpr int kMappedApartBytes = 16 * 1024;

void limit_heaps() {
    if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("GLIBC_TUNABLES"))
        return;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    mallopt(M_ARENA_MAX, cores > 0 ? static_cast<int>(cores) : 2);
    mallopt(M_MMAP_THRESHOLD, kMappedApartBytes);
}

// What this start serves, in one line: the version, the configuration read and the
// services with their addresses.
void announce_start(const ServerState& server, const ServerProgram& program, const std::string& dir) {
    const Settings& s = server.settings;
    auto service = [](bool on, const std::string& address) { return on ? "on " + address : std::string("off"); };
    console_print(0, "%s %s starting: configuration %s; PLIX %s, relay %s, status %s\n", program.name, BRIX_VERSION,
                  dir.empty() ? "./config/" : dir.c_str(), service(s.enable_plix, s.server_port).c_str(),
                  service(s.enable_tls_se, s.server_port2).c_str(),
                  service(!s.status_port.empty(), s.status_port).c_str());
}

}  // namespace

void server_ignore_write_signals() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void server_start_tls_library() {
    if (!tls_library_start()) std::fprintf(stderr, "** OpenSSL initialization failed!\n");
    RAND_load_file("urandom", 1024);
    // The seed file is optional: a missing one must not be the reason printed for the
    // next TLS failure.
    ERR_clear_error();
}

void server_read_configuration(ServerState& server, const std::string& dir) {
    settings_set_tls_defaults(server.settings);
    read_config(server, dir.empty() ? nullptr : dir.c_str());
    session_counter_continue(server.sessions, server.settings.trace_dir);
}

void server_drain(ServerState& server, int wait_ms) {
    if (server.settings.enable_tls_se) sorvane_server_stop();
    for (int waited = 0; server.sessions.open_count() != 0;) {
        sleep_ms(100);
        waited += 100;
        if (waited > wait_ms) break;
    }
    // After what the sessions printed, whatever the console's settings.
    char line[64];
    const int n = std::snprintf(line, sizeof line, "Open_Sessions = %d\n", server.sessions.open_count());
    console_write_raw(line, static_cast<size_t>(n), true);
    console_flush();
    server.run.end_services();
    // Idle sessions have no thread to see the end: each gets one now, which ends it.
    server.idle_waits.resume_all();
}

namespace {

// What the start-up steps share: the program and its command line, the configuration
// prefix once read, and the status the program ends with when a step ends it.
struct StartState {
    int argc;
    char** argv;
    const ServerProgram& program;
    // Built by the first step for the build of the program; a step that ends the
    // program frees it, a start that runs keeps it (session threads that outlive the
    // shutdown wait may still use it).
    std::unique_ptr<ServerState> server;
    std::string dir;
    int status = 0;
};

// A step of the start-up; false ends the program at once with state.status.
struct StartStep {
    const char* name;
    bool (*run)(StartState& state);
};

bool step_process(StartState& s) {
    // Before the first thread, so that every thread leaves SIGHUP to the reload thread.
    reload_signal_block();
    limit_heaps();
    console_set_sink(s.program.console_sink);
    console_set_session_hooks(&kTerminalTitleHooks);
    s.server = std::make_unique<ServerState>(*s.program.build);
    return true;
}

bool step_answer_without_starting(StartState& s) {
    return !server_answer_without_starting(s.argc, s.argv, s.program.name, *s.program.build, &s.status);
}

bool step_stop_signals(StartState& s) {
    server_stop_on_signals(&s.server->run);
    install_stop_signals();
    return true;
}

bool step_configuration_prefix(StartState& s) {
    s.status = server_config_prefix(s.argc, s.argv, s.program.name, &s.dir);
    return s.status == 0;
}

bool step_console_writer(StartState& s) {
    if (!s.program.console_sink) console_start_writer();
    return true;
}

bool step_tls_library(StartState&) {
    server_start_tls_library();
    return true;
}

// The PC/SC layer's own start; the virtual reader library starts the TLS library once
// more as its own, and a program whose library cannot start ends with -1.
bool step_readers_library(StartState& s) {
    if (s.program.start_readers) s.program.start_readers();
    if (tls_library_start()) return true;
    s.status = -1;
    return false;
}

bool step_configuration(StartState& s) {
    server_read_configuration(*s.server, s.dir);
    config_reload_note(true);
    announce_start(*s.server, s.program, s.dir);
    return true;
}

bool step_enumerate(StartState& s) {
    start_enumerate_readers(*s.server);
    if (!s.program.build->virtual_readers && pcsc_last_listing() != PcscListing::kListed)
        console_print(0, "** PC/SC: %s\n",
                      pcsc_last_listing() == PcscListing::kUnreachable
                          ? "the PC/SC service (pcscd) cannot be reached: no reader of this host is served"
                          : "no reader is connected");
    if (s.server->slot_table.usable_count() == 0)
        console_print(0, "** No slot found: nothing to serve until a restart\n");
    return true;
}

bool step_identify(StartState& s) {
    identify_all_slots(*s.server);
    return true;
}

bool step_after_identification(StartState& s) {
    start_after_identification(*s.server);
    return true;
}

bool step_reload_thread(StartState& s) {
    reload_thread_start(*s.server);
    return true;
}

// The PLIX listener runs later, on the main thread, in the main loop.
bool step_services(StartState& s) {
    const Settings& settings = s.server->settings;
    s.server->run.expect_listeners((settings.enable_plix ? 1 : 0) + (settings.enable_tls_se ? 1 : 0), notify_ready);
    if (settings.enable_tls_se) sorvane_server_start(*s.server);
    status_server_start(*s.server);
    control_socket_start(*s.server);
    return true;
}

// The start-up of the server programs, in its order.
const StartStep kStartSteps[] = {
    {"process", step_process},
    {"answer without starting", step_answer_without_starting},
    {"stop signals", step_stop_signals},
    {"configuration prefix", step_configuration_prefix},
    {"console writer", step_console_writer},
    {"TLS library", step_tls_library},
    {"readers' library", step_readers_library},
    {"configuration", step_configuration},
    {"enumeration", step_enumerate},
    {"identification", step_identify},
    {"policy and SEID list after identification", step_after_identification},
    {"reload thread", step_reload_thread},
    {"services", step_services},
};

}  // namespace

int server_main(int argc, char** argv, const ServerProgram& program) {
    StartState state{argc, argv, program, nullptr, std::string(), 0};
    for (const StartStep& step : kStartSteps) {
        if (step.run(state)) continue;
        // A stop signal from now on finds no run to stop: the state goes with the return.
        server_stop_on_signals(nullptr);
        return state.status;
    }
    ServerState& server = *state.server.release();
    const Settings& settings = server.settings;

    bool drained = false;
    while (server.run.running()) {
        if (server.run.draining() && !drained) {
            // The PLIX listener has closed; the relay's closes here.
            if (settings.enable_tls_se) sorvane_server_stop();
            drained = true;
        }
        if (settings.enable_plix && !server.run.draining()) {
            plix_server_run(server);
        } else {
            sleep_ms(1000);
        }
    }

    service_notify("STOPPING=1");
    console_print(0, "Stopping: %d open sessions get up to %d ms to end\n", server.sessions.open_count(),
                  static_cast<int>(settings.sorvane_wait_end_time));
    server_drain(server, settings.sorvane_wait_end_time);
    // A session counted out is ending still: let its thread finish.
    wind_down_threads(1000);
    status_server_stop();
    control_socket_stop(server);
    return server.run.exit_status();
}

}  // namespace brix
