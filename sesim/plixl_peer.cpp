#include "sesim/plixl_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sesim/serial_device.h"
#include "sesim/tls_tcp.h"

namespace sesim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 100;
// Lines served on one connection, and its whole time: a module session needs a
// handful of lines and well under a second, and one connection holds the peer.
constexpr int kMaxLines = 1024;
constexpr int kConnectionMs = 120000;
constexpr size_t kPlaintextMax = 16384;
const char kError[] = "ERROR\r\n";

PlixlPeer* peer_of(SSL* ssl) {
    return static_cast<PlixlPeer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// Only the configured identity has a key; there is no certificate to fall back to.
int find_psk(SSL* ssl, const unsigned char* identity, size_t identity_len, SSL_SESSION** sess) {
    *sess = nullptr;
    const PlixlConfig& cfg = peer_of(ssl)->config();
    if (identity_len != cfg.identity.size() || std::memcmp(identity, cfg.identity.data(), identity_len) != 0) return 1;
    // Both suites hash with SHA-256, so this one serves the CCM suite as well.
    const unsigned char gcm[2] = {0x13, 0x01};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, gcm);
    SSL_SESSION* s = SSL_SESSION_new();
    if (!cipher || !s || SSL_SESSION_set1_master_key(s, cfg.psk.data(), cfg.psk.size()) != 1 ||
        SSL_SESSION_set_cipher(s, cipher) != 1 || SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) != 1) {
        SSL_SESSION_free(s);
        return 0;
    }
    *sess = s;
    return 1;
}

// Waits until the socket can do what OpenSSL asked for; false at the deadline, on
// stop or on a socket error.
bool wait_for(int fd, int ssl_error, Clock::time_point deadline, const std::atomic<bool>& stop) {
    short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    while (!stop) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kPollMs)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

// Runs one OpenSSL call on the non-blocking socket until it completes or the
// deadline passes. Its positive result; 0 when the client closed the connection;
// -1 otherwise.
template <typename Call>
int drive(SSL* ssl, int fd, Clock::time_point deadline, const std::atomic<bool>& stop, Call call) {
    for (;;) {
        int r = call();
        if (r > 0) return r;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !wait_for(fd, e, deadline, stop)) {
            ERR_clear_error();
            return -1;
        }
    }
}

Clock::time_point after_ms(int ms, Clock::time_point cap) {
    return std::min(Clock::now() + std::chrono::milliseconds(ms), cap);
}

}  // namespace

PlixlPeer::PlixlPeer(Engine& engine, PlixlConfig cfg)
    : engine_(engine), cfg_(std::move(cfg)), device_(std::make_unique<SerialDevice>(engine, SerialConfig{})) {}

PlixlPeer::~PlixlPeer() = default;

bool PlixlPeer::listen(std::string* err) {
    if (cfg_.psk.size() != 32) {
        *err = "the PLIXL peer needs its 32-byte PSK (plixl_psk)";
        return false;
    }
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = ctx_.get();
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_128_CCM_SHA256") != 1 ||
        SSL_CTX_set1_groups_list(ctx, "P-256") != 1) {
        ERR_clear_error();
        *err = "cannot set up the PLIXL peer's TLS context";
        return false;
    }
    SSL_CTX_set_app_data(ctx, this);
    // A module session ends with its connection: no tickets to resume it.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_psk_find_session_callback(ctx, find_psk);

    return listen_loopback(cfg_.port, &listener_, &port_, err);
}

void PlixlPeer::run(const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) continue;
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(fd.get(), stop);
        // The next client finds the module powered down, its PIN to be verified again.
        engine_.power_off();
    }
}

void PlixlPeer::serve(int fd, const std::atomic<bool>& stop) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        ERR_clear_error();
        return;
    }
    SSL* s = ssl.get();
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kConnectionMs);
    if (drive(s, fd, after_ms(cfg_.handshake_ms, end), stop, [s] { return SSL_accept(s); }) <= 0) {
        std::fprintf(stderr, "sesim: PLIXL handshake failed\n");
        return;
    }
    std::vector<char> buf(kPlaintextMax);
    for (int lines = 0; lines < kMaxLines; ++lines) {
        int n = drive(s, fd, after_ms(cfg_.line_ms, end), stop,
                      [&] { return SSL_read(s, buf.data(), static_cast<int>(buf.size())); });
        if (n <= 0) break;
        std::string reply = answer(std::string(buf.data(), static_cast<size_t>(n)));
        if (drive(s, fd, after_ms(cfg_.line_ms, end), stop,
                  [&] { return SSL_write(s, reply.data(), static_cast<int>(reply.size())); }) <= 0)
            break;
    }
    // One attempt at close_notify; the client may already be gone.
    SSL_shutdown(s);
    ERR_clear_error();
}

std::string PlixlPeer::answer(const std::string& record) {
    if (record.size() < 2 || record.size() > kLineMax || record.compare(record.size() - 2, 2, "\r\n") != 0)
        return kError;
    std::string line = record.substr(0, record.size() - 2);
    if (line.find_first_of("\r\n") != std::string::npos) return kError;
    if (line != "on" && line != "off" && line.compare(0, 2, "A ") != 0) return kError;
    std::string reply;
    if (!device_->answer(line, &reply)) return kError;
    return reply + "\r\n";
}

}  // namespace sesim
