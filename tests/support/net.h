// Loopback TCP for the tests.
#pragma once

namespace brix::test {

// A free TCP port on loopback at the time of the call (0 when none could be had).
int free_port();

// A TCP connection to 127.0.0.1:port, tried once: its descriptor, or -1.
int connect_loopback(int port);

}  // namespace brix::test
