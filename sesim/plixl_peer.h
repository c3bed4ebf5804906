// The PLIXL peer: a TLS 1.3 server (OpenSSL, external PSK) that fronts the identity
// module with the serial line protocol. Each record from the client holds one line
// ("on", "off" or "A " and an APDU in hexadecimal, ending in CR LF); each answer is
// one record holding one line, as the serial device would send it.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>

#include "sesim/engine.h"
#include "sesim/tls_applet.h"
#include "sesim/unique_fd.h"

namespace sesim {

class SerialDevice;

struct PlixlConfig {
    bool enabled = false;
    int port = 0;  // 0: a port chosen by the system (printed at start)
    std::string identity = "Client_identity";
    Bytes psk;                 // 32 bytes, required
    int handshake_ms = 10000;  // accept to the end of the handshake
    int line_ms = 30000;       // waiting for the next line, and writing its answer
};

class PlixlPeer {
public:
    // Longest line taken, CR LF included: "A " and a 261-byte command fit well.
    static constexpr size_t kLineMax = 1024;

    PlixlPeer(Engine& engine, PlixlConfig cfg);
    ~PlixlPeer();

    // Builds the TLS context and binds 127.0.0.1; false (with a message) on failure.
    bool listen(std::string* err);
    int port() const { return port_; }
    // Serves one connection at a time until `stop` is set.
    void run(const std::atomic<bool>& stop);

    // The answer line (CR LF included) to one record's text: exactly one line of at
    // most kLineMax characters, ending in CR LF, of the three kinds; anything else
    // is answered "ERROR".
    std::string answer(const std::string& record);

    const PlixlConfig& config() const { return cfg_; }

private:
    void serve(int fd, const std::atomic<bool>& stop);

    Engine& engine_;
    PlixlConfig cfg_;
    std::unique_ptr<SerialDevice> device_;  // the line handling of the serial device
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    UniqueFd listener_;
    int port_ = 0;
};

}  // namespace sesim
