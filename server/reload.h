// SIGHUP: users.txt, the policy and filter files, the CAs, the revocation list and the
// server's certificate and key are read again and replace the tables in use, without ending a session. Files that
// cannot be read as written leave everything as it was. config.txt is read at start-up
// only.
#pragma once

namespace brix {

struct ServerState;

// Blocks SIGHUP in the calling thread and in every thread it starts from then on: call
// it before the first thread, so that only the reload thread takes the signal.
void reload_signal_block();

// Starts the thread that reloads on every SIGHUP.
void reload_thread_start(ServerState& server);

// One reload now, as SIGHUP makes one (the control socket's "reload"); true when the
// new tables were taken. Reloads never overlap.
bool server_reload(ServerState& server);

}  // namespace brix
