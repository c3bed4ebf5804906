// The relay service as the server start-up sees it.
#pragma once

namespace brix {

struct ServerState;

// Runs the Sorvane listener on a thread of its own.
void sorvane_server_start(ServerState& server);
// Closes the listening socket, which ends the listener.
void sorvane_server_stop();

}  // namespace brix
