// OpenSSL's reads and writes on a connected socket, for the PLIX server and client.
#pragma once
#include <openssl/bio.h>

#include <cstdint>

namespace brix {

// A BIO on fd, which it never closes; nullptr when none could be made. It reads with
// recv and writes with send(MSG_NOSIGNAL): a write to a peer that went away fails with
// EPIPE instead of raising SIGPIPE, in programs that never heard of the signal too. It
// tells OpenSSL what the socket BIO tells (the descriptor, a flush done, the end of the
// peer's data, a non-blocking socket that asks for the call again) and offers no kernel
// TLS, so the same records go on the wire; it answers those questions in a few
// instructions and takes no allocation per record.
BIO* socket_bio_new(int fd);

// For a socket that blocks in its reads (with a receive time limit): its writes never
// wait (as on a non-blocking socket), and reads_until() bounds its reads.
BIO* socket_bio_new_reading_blocked(int fd);
// A read of b that would start at monotonic_ms() >= deadline asks for the call again
// instead, so that a peer that trickles a record's bytes cannot hold the reader inside
// one SSL_read past it. 0: no deadline.
void socket_bio_reads_until(BIO* b, int64_t deadline);

}  // namespace brix
