// The vrell client's TLS 1.3 handshake: PSK with ECDHE on P-256 (psk_dhe_ke), one
// suite offered, no certificate. Each step is a function, run in protocol order.
#pragma once
#include "vrell/session.h"

namespace vrell {

// 0 with application keys installed, or -1 with the socket closed.
int client_handshake(ClientSession* s);

// Builds the ClientHello record into the session's buffer with a zero binder and
// returns its length; -1 when the server name or identity is too long.
int build_client_hello(ClientSession* s, const uint8_t random[32]);

}  // namespace vrell
