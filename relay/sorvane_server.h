// The Sorvane listener and its session threads: admission (rate pause and the cap on
// open sessions of both services) and the counts it keeps in the server's state.
#pragma once
#include <memory>

#include "core/session_scope.h"

namespace brix {

struct ServerState;

// Thread entry of the listener; ends the thread when accept fails or the server stops.
void sorvane_server_run(ServerState& server);

// Thread entry for one accepted connection, which the listener has already counted
// as an open session with its sid and as a connection of its client address (scope);
// owns and closes fd and gives both counts back.
void sorvane_session_thread(ServerState& server, int fd, std::unique_ptr<SessionScope> scope);

}  // namespace brix
