// The relay service as the server start-up sees it.
#pragma once

namespace brix {

// Runs the Sorvane listener on a thread of its own.
void sorvane_server_start();
// Closes the listening socket, which ends the listener.
void sorvane_server_stop();

}  // namespace brix
