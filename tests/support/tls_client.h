// A TLS client for end-to-end tests of the project's servers.
#pragma once
#include <openssl/ssl.h>

#include <string>

#include "tests/support/net.h"

namespace brix::test {

// Makes the test PKI (tests/support/make_pki.sh) in a fresh directory; returns its
// path with a trailing slash, or "" on failure.
std::string make_test_pki();

class TlsClient {
public:
    TlsClient() = default;
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // TLS 1.2 to 127.0.0.1:port, trusting ca, with an optional client certificate and
    // key (empty: none). False with a reason in *err when the handshake fails.
    bool connect(int port, const std::string& ca, const std::string& cert, const std::string& key, std::string* err);
    // Plain TCP only, no handshake (a client that never speaks TLS).
    bool connect_raw(int port);
    // Connections go to ::1 instead of 127.0.0.1.
    void use_ipv6() { ipv6_ = true; }

    bool send(const std::string& text);
    // Sends the pieces as separate TLS records that leave in one TCP segment.
    bool send_records_together(const std::string& first, const std::string& second);
    // Sends text as one TLS record whose second half leaves pause_ms after its first:
    // the server waits with part of a record in hand.
    bool send_split_record(const std::string& text, int pause_ms);
    // Reads until the received text contains a line "END" (or ms pass). Returns all
    // that was read since the last call.
    std::string read_reply(int ms);
    // True when the server closes the connection within ms.
    bool closed_by_peer(int ms);
    // The TCP socket, for bytes that bypass TLS.
    int fd() const { return fd_; }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool ipv6_ = false;
    std::string pending_;
};

}  // namespace brix::test
