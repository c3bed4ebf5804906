// The start-up, main loop and shutdown that every server program shares. The programs
// differ only in the data they pass: the build profile, the start of their PC/SC layer
// and where console messages go.
#pragma once
#include "core/console.h"

namespace brix {

struct BuildProfile;

struct ServerProgram {
    const BuildProfile* build;
    // Start of the PC/SC layer before enumeration (the virtual reader library reads
    // its cardconfig.txt here); may be nullptr.
    void (*start_readers)();
    // Receives every console message; nullptr writes them to standard output.
    ConsoleSink console_sink;
};

// The server's start-up, main loop and shutdown. Returns the exit status.
int server_main(int argc, char** argv, const ServerProgram& program);

}  // namespace brix
