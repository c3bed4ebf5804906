/*
 * Drives OpenSSL as a TLS 1.3 client. In memory mode the caller alternates handshake(),
 * take_output() and feed() until the handshake returns 1, then moves application records the same
 * way around write() and read(). With a socket, OpenSSL does the transfer itself. The callbacks
 * find their client through the SSL's app data, from which they read its options and append to its
 * message list and key log.
 */
#include "tests/relay/tls_client.h"

#include <cstring>

namespace brix::test {

namespace {

Tls13Client* client_of(SSL* ssl) {
    return static_cast<Tls13Client*>(SSL_get_app_data(ssl));
}

// Returning 1 with a null session lets the handshake go on without a PSK. Otherwise OpenSSL takes
// over the session reference, while the identity still points into the client's own options.
int use_psk(SSL* ssl, const EVP_MD*, const unsigned char** id, size_t* id_len, SSL_SESSION** sess) {
    const ClientOptions& opt = client_of(ssl)->options();
    *sess = nullptr;
    if (opt.psk.empty()) return 1;
    const unsigned char gcm[2] = {0x13, 0x01}, ccm[2] = {0x13, 0x04};
    // The session's cipher fixes the PSK's hash and must fit the offered suites: any list
    // containing "GCM" gets 0x1301, any other 0x1304.
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, opt.suites.find("GCM") == std::string::npos ? ccm : gcm);
    SSL_SESSION* s = SSL_SESSION_new();
    SSL_SESSION_set1_master_key(s, opt.psk.data(), opt.psk.size());
    SSL_SESSION_set_cipher(s, cipher);
    SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION);
    *sess = s;
    *id = reinterpret_cast<const unsigned char*>(opt.identity.data());
    *id_len = opt.identity.size();
    return 1;
}

// The direction argument is ignored, so sent and received messages share one list.
void on_message(int, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
    if (content_type != SSL3_RT_HANDSHAKE) return;
    auto* p = static_cast<const uint8_t*>(buf);
    client_of(ssl)->handshake_messages.emplace_back(p, p + len);
}

void on_keylog(const SSL* ssl, const char* line) {
    client_of(const_cast<SSL*>(ssl))->keylog += std::string(line) + "\n";
}

}  // namespace

Tls13Client::Tls13Client(const ClientOptions& opt, int fd) : opt_(opt) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, opt.suites.c_str());
    SSL_CTX_set1_groups_list(ctx_, "P-256");
    SSL_CTX_set_keylog_callback(ctx_, on_keylog);
    ssl_ = SSL_new(ctx_);
    // Must be set before the handshake, since every callback dereferences it.
    SSL_set_app_data(ssl_, this);
    SSL_set_psk_use_session_callback(ssl_, use_psk);
    SSL_set_msg_callback(ssl_, on_message);
    if (!opt.server_name.empty()) SSL_set_tlsext_host_name(ssl_, opt.server_name.c_str());
    if (fd >= 0) {
        SSL_set_fd(ssl_, fd);
    } else {
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // The SSL now owns both BIOs, so the destructor doesn't free them separately.
        SSL_set_bio(ssl_, in_, out_);
    }
    SSL_set_connect_state(ssl_);
}

Tls13Client::~Tls13Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

int Tls13Client::handshake() {
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return 1;
    // An empty memory BIO reports a retry, not end of file, hence 0 here.
    return SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ ? 0 : -1;
}

Bytes Tls13Client::take_output() {
    Bytes out(BIO_ctrl_pending(out_));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
}

void Tls13Client::feed(const Bytes& records) {
    if (!records.empty()) BIO_write(in_, records.data(), static_cast<int>(records.size()));
}

bool Tls13Client::write(const std::string& text) {
    return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

std::string Tls13Client::read() {
    // Larger than the 16384 plaintext bytes a record can hold, so one call can take a whole
    // record.
    char buf[17000];
    int n = SSL_read(ssl_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<Bytes> split_records(const Bytes& stream) {
    std::vector<Bytes> out;
    size_t at = 0;
    while (stream.size() - at >= 5) {
        // Bytes 3 and 4 are the big-endian body length: 01 02 gives 5 + 258 = 263. An incomplete
        // last record is left out.
        size_t len = 5 + (static_cast<size_t>(stream[at + 3]) << 8 | stream[at + 4]);
        if (stream.size() - at < len) break;
        out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    }
    return out;
}

Bytes client_hello(const ClientOptions& opt) {
    Tls13Client c(opt);
    // With no server input this stops at 0, leaving the ClientHello in the output BIO.
    c.handshake();
    return c.take_output();
}

Bytes from_hex(const std::string& hex) {
    Bytes b;
    // An odd last digit is dropped: "A1B" gives only A1.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

}  // namespace brix::test
