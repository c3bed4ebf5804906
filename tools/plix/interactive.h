// Interactive use on a terminal: a prompt with line editing and history (libedit);
// every line is sent as a script of one command and its answer printed.
#pragma once
#include "tools/plix/session.h"

namespace plix {

// Until .quit, end of input, or a script's XEND or QUIT; the exit status of the
// command (0, 1 after an error answer, 2 after a failed session).
int run_interactive(Session& session, bool quiet);

}  // namespace plix
