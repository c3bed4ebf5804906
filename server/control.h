// The operator's control socket (control_socket): a Unix socket on which brixctl lists
// the sessions and acts on an alert without a restart (end a session, power a slot off,
// reload, drain). Nothing on it needs a network port; only the socket file's owner and
// group, root, and the server's own user may use it.
#pragma once
#include <string>

namespace brix {

struct ServerState;

// Starts listening when control_socket is set (a stale socket file of an earlier run is
// replaced); a failure is said on channel 0 and the server runs on without it.
void control_socket_start(ServerState& server);
void control_socket_stop(const ServerState& server);

// The answer to one request line ("sessions", "end 12", "power-off 1010", "reload",
// "drain", each optionally preceded by "json"): "OK\n" or "ERROR <reason>\n", then the
// text or JSON document.
std::string control_answer(ServerState& server, const std::string& request);

}  // namespace brix
