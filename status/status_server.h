// The status listener: metrics, a status document and a page on status_port, off
// unless configured. Nothing it serves changes any state.
#pragma once
#include <string>

namespace brix {

struct ServerState;

// Listens on status_port when it is set; prints the ready line, the warning for an
// address other than loopback, or why it cannot listen (the servers run on then).
void status_server_start(ServerState& server);
void status_server_stop();

// The whole HTTP answer to one request head (for the listener, and for tests).
std::string status_http_answer(ServerState& server, const std::string& head, const std::string& ip, int port);

}  // namespace brix
