// An OpenSSL TLS 1.3 client for the relay tests: over memory BIOs (the test carries
// its records) or over a TCP socket.
#pragma once
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brix::test {

using Bytes = std::vector<uint8_t>;

struct ClientOptions {
    std::string server_name;  // empty: no server_name extension
    std::string identity = "Client_identity";
    Bytes psk;  // empty: certificate mode
    std::string suites = "TLS_AES_128_GCM_SHA256";
};

class Tls13Client {
public:
    // Memory BIOs when fd is -1.
    explicit Tls13Client(const ClientOptions& opt, int fd = -1);
    ~Tls13Client();
    Tls13Client(const Tls13Client&) = delete;
    Tls13Client& operator=(const Tls13Client&) = delete;

    SSL* ssl() { return ssl_; }
    const ClientOptions& options() const { return opt_; }
    // 1 done, 0 wants more input, -1 failed.
    int handshake();
    // Memory mode: records for the server, and the server's records for the client.
    Bytes take_output();
    void feed(const Bytes& records);
    bool write(const std::string& text);
    // Application data; empty when none (memory mode) or on failure/time out (socket).
    std::string read();

    // What the handshake showed, for key checks.
    std::vector<Bytes> handshake_messages;  // in order, both directions
    std::string keylog;

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    ClientOptions opt_;
};

// Cuts a byte stream into whole TLS records.
std::vector<Bytes> split_records(const Bytes& stream);

// Bytes of hexadecimal text (pairs of digits; a PSK, an AID).
Bytes from_hex(const std::string& hex);

// The ClientHello record that OpenSSL sends for these options.
Bytes client_hello(const ClientOptions& opt);

}  // namespace brix::test
