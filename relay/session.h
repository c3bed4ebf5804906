// One relay connection: reads the client's TLS records, routes the session by the
// ClientHello's server name to a slot, prepares that slot's TLS application and
// carries every record to it and its answer records back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace brix {

struct ServerState;

// Serves the connection until it ends; 1 when the client closed it (or a receive
// failed), else 0. Every slot the session powered is powered off before it returns.
int relay_session_run(ServerState& server, int fd, int sid);

// The same, but once the session's slot is prepared and its client has let it wait a
// second, the session goes on on a fresh thread (on this one when none can be
// started); then(result) runs last, on the thread that ended the session.
void relay_session_serve(ServerState& server, int fd, int sid, std::function<void(int)> then);

// Sends every byte; -1 as soon as a send gives 0 or less.
int send_all(const uint8_t* data, size_t len, int fd);

}  // namespace brix
