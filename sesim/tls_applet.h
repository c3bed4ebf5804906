// The TLS server application of the secure element: a TLS 1.3 server (OpenSSL over
// memory BIOs) fed one record at a time by INS D8 chunks, answering its own records.
// Status words: 90 00 answer complete, 9F xx more answer waiting (GET RESPONSE),
// 90 01 the handshake has just completed (session in use), 90 02 the connection is
// closed (its last records, if any, come with it).
// Once the session is open a host may show the plaintext itself (vrell's mode
// "see"): with P1 01 a record is opened and its plaintext answered, content type
// last (nothing for a record without application data); with P1 02 a plaintext,
// content type last, is protected and its record answered.
#pragma once
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "sesim/applet.h"
#include "sesim/tls_keys.h"

namespace sesim {

struct TlsAppletConfig {
    bool enabled = false;
    Bytes aid;
    std::string server_name = "sesim01";  // subject of the generated certificate
    std::string identity = "Client_identity";
    Bytes psk;                // 32 bytes; empty: no PSK mode
    bool certificate = true;  // certificate mode for clients without the PSK
    Bytes device_key;         // secp256k1 scalar; empty: a random key per start
    size_t answer_chunk = 240;
};

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

class TlsApplet : public Applet {
public:
    explicit TlsApplet(TlsAppletConfig cfg);

    // False when the TLS context or the device key could not be made.
    bool ready() const { return ctx_ != nullptr && !device_.public_point().empty(); }
    const Bytes& aid() const override { return cfg_.aid; }
    void reset() override;
    Reply process(const Apdu& cmd) override;

    // For the PSK look-up of the TLS library.
    const TlsAppletConfig& config() const { return cfg_; }

private:
    // fresh: a new connection is due; its TLS object is made with its first record, so
    // that a power-on, a reset and the application reset in a row cost what a chip's do.
    enum class Phase { fresh, handshake, open, closed };

    bool make_context();
    void drop_connection();
    bool open_connection();
    Reply take_chunk(const Apdu& cmd);
    Reply run_record();
    Reply show_plaintext();
    Reply protect_plaintext();
    uint16_t continue_handshake();
    uint16_t serve_application();
    void capture_handshake_secret();
    std::string answer_message(const std::string& text);
    std::string device_command(const std::string& code, const std::string& arg);
    // The records the library has written, as the answer.
    Reply answer(uint16_t sw);
    static Reply chained(uint16_t sw, Bytes data, size_t chunk);

    TlsAppletConfig cfg_;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    Phase phase_ = Phase::closed;
    Bytes record_;
    bool in_record_ = false;
    uint8_t record_p1_ = 0;  // the form of the record being gathered
    Bytes handshake_secret_;
    PskSchedule psk_;
    DeviceKey device_;
    Bytes stored_signature_ = Bytes(64, 0);  // kept across resets, as in the chip
};

}  // namespace sesim
