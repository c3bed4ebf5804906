// Why the server side of a PLIX handshake failed, told from what OpenSSL reports.
#pragma once
#include <openssl/ssl.h>

#include "core/session_registry.h"

namespace brix {

// rc is the last result of SSL_accept; call before the error queue is cleared. A
// handshake that still wanted to read or write when it was given up ran out of time.
HandshakeFailure plix_handshake_failure(SSL* ssl, int rc);

}  // namespace brix
