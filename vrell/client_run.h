// A whole client run: the chained remote session when the main session's identity
// module is remote, the main handshake, the device checks, then the console and
// script loop.
#pragma once
#include <cstdio>

#include "vrell/options.h"

namespace vrell {

// 0 when the run did what it was asked; -1 when a session could not be opened, the
// loop failed or a file action did not happen, with the reason in s->failure.
int client_session_run(RunConfig* cfg, ClientSession* s, FILE* console_in);

}  // namespace vrell
