// Loopback TCP for the tests.
#pragma once

namespace brix::test {

// A free TCP port on loopback at the time of the call (0 when none could be had).
int free_port();

// A listening socket on 127.0.0.1 at a port the system chose, which goes to *port: its
// descriptor, or -1. No race with another test for the port, as free_port() has.
int listen_loopback(int backlog, int* port);

// A TCP connection to 127.0.0.1:port, tried once: its descriptor, or -1.
int connect_loopback(int port);

}  // namespace brix::test
