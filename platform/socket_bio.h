// OpenSSL's reads and writes on a connected socket, for the PLIX server and client.
#pragma once
#include <openssl/bio.h>

namespace brix {

// A BIO on fd, which it never closes; nullptr when none could be made. It reads with
// recv and writes with send(MSG_NOSIGNAL): a write to a peer that went away fails with
// EPIPE instead of raising SIGPIPE, in programs that never heard of the signal too. It
// tells OpenSSL what the socket BIO tells (the descriptor, a flush done, the end of the
// peer's data, a non-blocking socket that asks for the call again) and offers no kernel
// TLS, so the same records go on the wire; it answers those questions in a few
// instructions and takes no allocation per record.
BIO* socket_bio_new(int fd);

}  // namespace brix
