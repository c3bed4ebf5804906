/*
 * Runs a TLS 1.3 server whose records travel in APDUs instead of over a socket. OpenSSL reads the
 * client's bytes from the memory BIO in_ and writes its own to out_. take_chunk gathers a record,
 * run_record feeds it to the handshake or to the application loop, and answer drains out_ into the
 * reply. phase_ moves from fresh through handshake to open and ends at closed; an empty record
 * command or reset() makes it fresh again if there is a context. While the session is open, the
 * host can also have single records opened or plaintext protected on the same connection.
 */
#include "sesim/tls_applet.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>

namespace sesim {

namespace {

constexpr uint8_t kInsRecord = 0xD8;
// P1: a record to run, a record to open for its plaintext, a plaintext to protect.
constexpr uint8_t kP1Record = 0x00;
constexpr uint8_t kP1ShowPlaintext = 0x01;
constexpr uint8_t kP1ProtectPlaintext = 0x02;
constexpr uint8_t kApplicationData = 0x17;
constexpr uint8_t kFirstChunk = 0x01;
constexpr uint8_t kLastChunk = 0x02;
constexpr uint8_t kMoreRecords = 0x9F;
constexpr uint16_t kSwSessionOpen = 0x9001;
// An answer with this status can still carry data, such as an alert or close_notify, which the
// host has to forward to the client.
constexpr uint16_t kSwSessionClosed = 0x9002;
// The largest TLS record (16 KB plaintext with expansion) and its header.
constexpr size_t kRecordMax = 5 + 16384 + 256;
// The largest TLS plaintext, so one read has room for the content of a whole record.
constexpr size_t kMessageMax = 16384;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// OpenSSL passes the callback only the SSL, so the applet is found through the app data that
// make_context stores in the context.
TlsApplet* applet_of(SSL* ssl) {
    return static_cast<TlsApplet*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// The PSK is known by its identity only; an unknown identity falls back to the
// certificate (when offered).
int find_psk(SSL* ssl, const unsigned char* identity, size_t identity_len, SSL_SESSION** sess) {
    *sess = nullptr;
    const TlsAppletConfig& cfg = applet_of(ssl)->config();
    // Returning 1 with *sess null means "no such PSK" and lets the handshake go on; returning 0
    // aborts it.
    if (cfg.psk.empty() || identity_len != cfg.identity.size() ||
        std::memcmp(identity, cfg.identity.data(), identity_len) != 0)
        return 1;
    // Both suites hash with SHA-256, so this one serves the CCM suite as well.
    const unsigned char gcm[2] = {0x13, 0x01};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, gcm);
    // OpenSSL takes an external PSK in the form of a session, which needs key, cipher and protocol
    // version set before it can be used.
    SSL_SESSION* s = SSL_SESSION_new();
    if (!cipher || !s || SSL_SESSION_set1_master_key(s, cfg.psk.data(), cfg.psk.size()) != 1 ||
        SSL_SESSION_set_cipher(s, cipher) != 1 || SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) != 1) {
        // Freeing null is allowed, so this path also covers a failed allocation.
        SSL_SESSION_free(s);
        return 0;
    }
    *sess = s;
    // The session now belongs to OpenSSL and must not be freed here.
    return 1;
}

// Makes a self-signed certificate on a fresh key that is separate from device_, so it differs each
// time an applet is built.
bool add_certificate(SSL_CTX* ctx, const std::string& name) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!key || !cert) return false;
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Validity starts an hour back, so a client whose clock runs slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    // The name is copied, so this has to follow the CN entry for issuer and subject to match.
    X509_set_issuer_name(cert.get(), subject);
    // Signing comes after all the fields are set, because a later change would break the
    // signature. The context takes its own references, so the local holders can release theirs.
    return X509_set_pubkey(cert.get(), key.get()) == 1 && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 &&
           SSL_CTX_use_certificate(ctx, cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
}

std::string hex_line(const Bytes& b) {
    return to_hex(b) + "\r\n";
}

}  // namespace

TlsApplet::TlsApplet(TlsAppletConfig cfg) : cfg_(std::move(cfg)) {
    // 256 bytes is the most a short APDU answer carries; a setting of 0 or 300, for example,
    // becomes 240.
    if (cfg_.answer_chunk < 1 || cfg_.answer_chunk > 256) cfg_.answer_chunk = 240;
    if (!cfg_.psk.empty()) psk_ = psk_schedule(cfg_.psk);
    bool key_ok = cfg_.device_key.empty() ? device_.generate() : device_.load(cfg_.device_key);
    // Without a context drop_connection settles on closed, so records are answered 9002 and an
    // empty command reports that conditions are not satisfied.
    if (!key_ok || !make_context()) ctx_.reset();
    ERR_clear_error();
}

bool TlsApplet::make_context() {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = ctx_.get();
    if (!ctx) return false;
    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // No tickets: the connection ends with the session, as in the chip.
    SSL_CTX_set_num_tickets(ctx, 0);
    // With P-256 as the only group, the key shares fit the 32-byte secret that
    // capture_handshake_secret expects, and both suites use the SHA-256 key schedule.
    if (SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_128_CCM_SHA256") != 1 ||
        SSL_CTX_set1_groups_list(ctx, "P-256") != 1 || SSL_CTX_set1_sigalgs_list(ctx, "ECDSA+SHA256") != 1)
        return false;
    SSL_CTX_set_psk_find_session_callback(ctx, find_psk);
    // Without a certificate only a client that offers the configured PSK can complete the
    // handshake.
    return !cfg_.certificate || add_certificate(ctx, cfg_.server_name);
}

void TlsApplet::drop_connection() {
    // Since SSL_set_bio the SSL owns both BIOs and frees them with itself, so the raw pointers are
    // only cleared. stored_signature_ is left alone and outlives the connection.
    ssl_.reset();
    in_ = out_ = nullptr;
    handshake_secret_.clear();
    record_.clear();
    in_record_ = false;
    phase_ = ctx_ ? Phase::fresh : Phase::closed;
}

bool TlsApplet::open_connection() {
    // Set first, so that a failure leaves the applet closed; run_record looks at the phase, not at
    // the return value.
    phase_ = Phase::closed;
    ssl_.reset(SSL_new(ctx_.get()));
    // An empty writable memory BIO asks for a retry, so running out of input shows up as
    // SSL_ERROR_WANT_READ and not as the end of the stream.
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (!ssl_ || !in_ || !out_) {
        // Until SSL_set_bio the BIOs belong to this method, so it has to free them; null is
        // accepted.
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        ssl_.reset();
        return false;
    }
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_accept_state(ssl_.get());
    phase_ = Phase::handshake;
    return true;
}

void TlsApplet::reset() {
    drop_connection();
}

Reply TlsApplet::process(const Apdu& cmd) {
    if (cmd.cla != 0x00) return Reply::status(SW_CLA_NOT_SUPPORTED);
    if (cmd.ins != kInsRecord) return Reply::status(SW_INS_NOT_SUPPORTED);
    if (cmd.p1 > kP1ProtectPlaintext || (cmd.lc == 0 && cmd.p1 != kP1Record)) return Reply::status(SW_WRONG_P1P2);
    // An empty record command drops any connection and gets ready for a new one.
    if (cmd.lc == 0) {
        drop_connection();
        return Reply::status(phase_ == Phase::fresh ? SW_OK : SW_CONDITIONS_NOT_SATISFIED);
    }
    return take_chunk(cmd);
}

// P2 marks the first chunk with bit 01 and the last with bit 02. A 600-byte record may come as
// 255, 255 and 90 bytes with P2 01, 00 and 02; a record in one chunk has P2 03.
Reply TlsApplet::take_chunk(const Apdu& cmd) {
    if (cmd.p2 & kFirstChunk) {
        // A first chunk discards whatever was left of an unfinished record.
        record_.clear();
        in_record_ = true;
        record_p1_ = cmd.p1;
    }
    // Every chunk of a record carries the form of its first.
    if (!in_record_ || cmd.p1 != record_p1_) {
        // What was gathered is dropped, so the host has to begin again with a first chunk.
        record_.clear();
        in_record_ = false;
        return Reply::status(SW_CONDITIONS_NOT_SATISFIED);
    }
    // Checked before the insert, so record_ never grows past 16645 bytes.
    if (record_.size() + cmd.lc > kRecordMax) {
        record_.clear();
        in_record_ = false;
        return Reply::status(SW_WRONG_DATA);
    }
    record_.insert(record_.end(), cmd.data, cmd.data + cmd.lc);
    if (!(cmd.p2 & kLastChunk)) return Reply::status(SW_OK);
    in_record_ = false;
    if (record_p1_ == kP1Record) return run_record();
    // The plaintext forms serve an open session only.
    Reply r = phase_ != Phase::open || !ssl_   ? Reply::status(SW_CONDITIONS_NOT_SATISFIED)
              : record_p1_ == kP1ShowPlaintext ? show_plaintext()
                                               : protect_plaintext();
    record_.clear();
    ERR_clear_error();
    return r;
}

Reply TlsApplet::show_plaintext() {
    BIO_write(in_, record_.data(), static_cast<int>(record_.size()));
    // One byte more than the read limit leaves room for the content type appended below.
    Bytes plain(kMessageMax + 1);
    int n = SSL_read(ssl_.get(), plain.data(), static_cast<int>(kMessageMax));
    if (n > 0) {
        plain.resize(static_cast<size_t>(n));
        // The type follows the content, as in the TLS 1.3 inner plaintext: "hi" is returned as 68
        // 69 17. protect_plaintext expects the same form.
        plain.push_back(kApplicationData);
        return chained(SW_OK, std::move(plain), cfg_.answer_chunk);
    }
    int err = SSL_get_error(ssl_.get(), n);
    // A record without application data (a KeyUpdate): no plaintext. Whatever the
    // library writes in return goes with the next answer of records.
    if (err == SSL_ERROR_WANT_READ) return Reply::status(SW_OK);
    // This must be written before answer drains out_, so that our close_notify leaves with the
    // 9002.
    if (err == SSL_ERROR_ZERO_RETURN) SSL_shutdown(ssl_.get());
    phase_ = Phase::closed;
    return answer(kSwSessionClosed);
}

Reply TlsApplet::protect_plaintext() {
    if (record_.size() < 2 || record_.back() != kApplicationData) return Reply::status(SW_WRONG_DATA);
    // The type byte is left out because OpenSSL adds its own. Content over 16384 bytes goes out as
    // two records.
    if (SSL_write(ssl_.get(), record_.data(), static_cast<int>(record_.size() - 1)) <= 0) {
        phase_ = Phase::closed;
        return answer(kSwSessionClosed);
    }
    return answer(SW_OK);
}

Reply TlsApplet::run_record() {
    // The connection is opened only when the first record arrives; a failure is caught by the
    // phase test that follows.
    if (phase_ == Phase::fresh) open_connection();
    if (phase_ == Phase::closed || !ssl_) return Reply::status(kSwSessionClosed);
    // The BIO keeps its own copy, so record_ can be cleared, and an incomplete TLS record waits
    // there for the rest.
    BIO_write(in_, record_.data(), static_cast<int>(record_.size()));
    record_.clear();
    // Only one of the two runs per command: application data sent along with the client's Finished
    // stays unread until the next record command.
    uint16_t sw = phase_ == Phase::handshake ? continue_handshake() : serve_application();
    // OpenSSL's error queue belongs to the thread, and a leftover entry would make a later
    // SSL_get_error report the wrong cause.
    ERR_clear_error();
    return answer(sw);
}

uint16_t TlsApplet::continue_handshake() {
    int rc = SSL_do_handshake(ssl_.get());
    // Both key shares exist once the ClientHello has been processed, so the first call normally
    // succeeds; until then it is tried again with each record.
    if (handshake_secret_.empty()) capture_handshake_secret();
    if (rc == 1) {
        phase_ = Phase::open;
        return kSwSessionOpen;
    }
    int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_WANT_READ) return SW_OK;
    // The library has written its alert, if any.
    phase_ = Phase::closed;
    return kSwSessionClosed;
}

// The handshake secret is what a device challenge is bound to; the library does not
// hand it out, so it is computed again from the two key shares.
void TlsApplet::capture_handshake_secret() {
    EVP_PKEY* mine = nullptr;
    EVP_PKEY* peer = nullptr;
    if (SSL_get_tmp_key(ssl_.get(), &mine) == 1 && SSL_get_peer_tmp_key(ssl_.get(), &peer) == 1) {
        Bytes shared = ecdh_shared(mine, peer);
        // An accepted external PSK counts as a reused session. The choice matters because the
        // wrong early secret would still give 32 bytes, only different from the client's, with no
        // error.
        bool psk_used = SSL_session_reused(ssl_.get()) == 1 && !cfg_.psk.empty();
        if (shared.size() == 32)
            handshake_secret_ = handshake_secret(psk_used ? psk_.early_derived : early_derived_without_psk(), shared);
    }
    // The getters hand out counted references, so both are released on every path; null is fine
    // when a getter failed.
    EVP_PKEY_free(mine);
    EVP_PKEY_free(peer);
}

uint16_t TlsApplet::serve_application() {
    std::unique_ptr<char[]> buf(new char[kMessageMax]);
    // Reads until the input runs dry, so several messages in one command are all answered, and
    // their replies gather in out_ for a single answer.
    for (;;) {
        int n = SSL_read(ssl_.get(), buf.get(), static_cast<int>(kMessageMax));
        if (n > 0) {
            std::string reply = answer_message(std::string(buf.get(), static_cast<size_t>(n)));
            if (SSL_write(ssl_.get(), reply.data(), static_cast<int>(reply.size())) <= 0) {
                phase_ = Phase::closed;
                return kSwSessionClosed;
            }
            continue;
        }
        int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_WANT_READ) return SW_OK;
        // close_notify from the client is answered by ours; anything else by the alert
        // the library has already written.
        if (err == SSL_ERROR_ZERO_RETURN) SSL_shutdown(ssl_.get());
        phase_ = Phase::closed;
        return kSwSessionClosed;
    }
}

std::string TlsApplet::answer_message(const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static const char* const kCodes[] = {"?0A", "?0B", "?0C", "?0E", "?D0", "?D1", "?D2"};
    for (const char* code : kCodes) {
        // Only the first three characters select a command: "?0Bxyz" is taken as ?0B with the
        // argument "xyz" and ends in ERROR, not in an echo.
        if (line.compare(0, 3, code) == 0) return device_command(code, line.substr(3));
    }
    return text;  // anything else comes back as it came
}

std::string TlsApplet::device_command(const std::string& code, const std::string& arg) {
    Bytes in;
    // Fills in as a side effect, which the branches below then use. Checking the text length too
    // demands exactly two characters per byte: ?0E needs 128 for its 64 bytes.
    auto arg_bytes = [&](size_t n) { return parse_hex(arg, &in) && in.size() == n && arg.size() == 2 * n; };
    if (code == "?0A" && arg.empty()) return hex_line(device_.public_point());
    // Until a ?0E has stored something, the answer is an empty line.
    if (code == "?0B" && arg.empty()) return hex_line(stored_signature_);
    if (code == "?0E" && arg_bytes(64)) {
        stored_signature_ = in;
        return "OK\r\n";
    }
    // Signs the SHA-256 of 64 bytes, the handshake secret followed by the challenge, so the
    // signature fits this connection only. Without a captured secret, or if signing fails, the
    // answer is ERROR.
    if (code == "?0C" && arg_bytes(32) && handshake_secret_.size() == 32) {
        Bytes msg = handshake_secret_;
        msg.insert(msg.end(), in.begin(), in.end());
        Bytes sig = device_.sign_digest(sha256(msg));
        if (!sig.empty()) return hex_line(sig);
    }
    if (!cfg_.psk.empty() && arg_bytes(32)) {
        // The same calculation as the binder command of the identity module, so equal PSKs give
        // equal results.
        if (code == "?D0") return hex_line(hmac_sha256(psk_.binder_finished_key, in));
        // ?D2 is the second derivation command of the same element: same PSK, same result.
        if (code == "?D1" || code == "?D2") return hex_line(handshake_secret(psk_.early_derived, in));
    }
    return "ERROR\r\n";
}

Reply TlsApplet::answer(uint16_t sw) {
    // Needs a live out_: callers return earlier when there is no SSL. Closing only changes phase_,
    // so the last alert can still be collected here.
    Bytes records(BIO_ctrl_pending(out_));
    if (!records.empty()) {
        int n = BIO_read(out_, records.data(), static_cast<int>(records.size()));
        records.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return chained(sw, std::move(records), cfg_.answer_chunk);
}

// Nothing is split here; the reply holds all the data together with the piece size and the status
// byte for chained delivery.
Reply TlsApplet::chained(uint16_t sw, Bytes data, size_t chunk) {
    Reply r;
    r.sw = sw;
    r.data = std::move(data);
    r.delivery = Delivery::chained;
    r.chunk = chunk;
    r.more_sw1 = kMoreRecords;
    return r;
}

}  // namespace sesim
