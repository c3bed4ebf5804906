// The two computations an identity module may take over from the handshake, each
// done by the performer that the session's flags choose: software, the local
// identity module, or the chained remote session.
#pragma once
#include <cstdint>

#include "vrell/key_schedule.h"
#include "vrell/session.h"

namespace vrell {

// 0, or -1 when the performer fails.
int compute_binder(ClientSession* s, const uint8_t hello_hash[kHashLen], uint8_t out[kHashLen]);
int compute_handshake_secret(ClientSession* s, const uint8_t shared[kHashLen], uint8_t out[kHashLen]);

// The remote identity module's commands over the chained session `remote`: a VRELL
// peer answers ?D0/?D1/?D2 lines, a PLIXL peer APDU lines. 0 or -1.
int remote_binder(ClientSession* remote, const uint8_t hash[kHashLen], uint8_t out[kHashLen]);
int remote_derive(ClientSession* remote, const uint8_t shared[kHashLen], uint8_t out[kHashLen]);
// Sends one command line (already ending in CR LF) over the remote session and
// leaves the answer text in its receive area; prints both unless quiet. A line that
// carries a secret is printed only up to `shown` characters, followed by the number
// of bytes held back, and so is its answer (`shown` < 0: everything is printed).
// Returns the answer length or -1.
int remote_command(ClientSession* remote, const char* line, const char* tx_label, const char* rx_label, int shown = -1);

}  // namespace vrell
