// Why the server side of a PLIX handshake failed, told from what OpenSSL reports.
#pragma once
#include <openssl/ssl.h>

#include <string>

#include "core/session_registry.h"

namespace brix {

// rc is the last result of SSL_accept; call before the error queue is cleared. A
// handshake that still wanted to read or write when it was given up ran out of time.
HandshakeFailure plix_handshake_failure(SSL* ssl, int rc);

// What the console line of a failed handshake gives as its reason, with the same
// arguments (and the time the handshake was allowed): "wrong certificate ..." only for a
// certificate; a client that connected and closed, or never spoke, is told as such.
std::string plix_handshake_failure_text(SSL* ssl, int rc, int allowed_ms);

}  // namespace brix
