// The benchmarks that count a server under callgrind zero its counters after a warm-up
// and dump them after the measured loop, so that start-up and handshakes stay out.
#pragma once
#include <cstdlib>
#include <string>

namespace brix::bench {

// Asks callgrind in process pid to zero ("-z") or dump ("-d") its counters.
inline bool callgrind_control(const char* what, int pid) {
    const std::string cmd = std::string("callgrind_control ") + what + " " + std::to_string(pid) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace brix::bench
