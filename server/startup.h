// The start-up, main loop and shutdown that every server program shares. The programs
// differ only in the data they pass: the build profile, the start of their PC/SC layer
// and where console messages go.
#pragma once
#include <string>

#include "core/console.h"

namespace brix {

struct BuildProfile;
struct ServerState;

struct ServerProgram {
    // The program's name, as --help, --version and its messages give it.
    const char* name;
    const BuildProfile* build;
    // Start of the PC/SC layer before enumeration (the virtual reader library reads
    // its cardconfig.txt here); may be nullptr.
    void (*start_readers)();
    // Receives every console message; nullptr writes them to standard output.
    ConsoleSink console_sink;
};

// The server's start-up, main loop and shutdown. Returns the exit status.
int server_main(int argc, char** argv, const ServerProgram& program);

// The steps of server_main that the window program runs in an order of its own (the
// command line: server/command_line.h).

// Makes a write that fails fail as a call instead of ending the server: a peer gone
// (SIGPIPE) or a log at the operator's file size limit (SIGXFSZ), each of which the
// caller reports, would otherwise end every session with the process.
void server_ignore_write_signals();
// Starts the TLS library; prints the failure and goes on, as the first start does.
void server_start_tls_library();
// The PLIX server's TLS defaults, then config.txt and the identifier files of dir (""
// for the default) into server; the session numbers go on from the logs in trace_dir.
void server_read_configuration(ServerState& server, const std::string& dir);
// The shutdown after the services were told to stop: closes the Sorvane listener, waits
// at most wait_ms for open sessions, prints their count and clears the running flags.
void server_drain(ServerState& server, int wait_ms);

}  // namespace brix
