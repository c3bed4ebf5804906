/*
 * Acts as one client connection to a server on loopback, under TLS 1.2 or as plain TCP. The
 * connect step opens the socket, retrying while the server starts, and then lays the TLS session
 * over it. The two special senders place record and segment boundaries on purpose, which a plain
 * send leaves to OpenSSL and the kernel. Both reading methods share pending_, so bytes that arrive
 * while a test waits for the close are still returned by the next read_reply. The destructor
 * releases whatever part of this was set up.
 */
#include "tests/support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace brix::test {

namespace {
long long now_ms() {
    using namespace std::chrono;
    // The steady clock is used so that a change of the system time cannot stretch or cut the
    // deadlines built on it.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// OpenSSL asks here for the phrase of an encrypted private key. It wants the length without the
// ending NUL, hence sizeof minus one, and never more than size bytes in buf.
int password_cb(char* buf, int size, int, void*) {
    const char pw[] = "vimbor";
    int n = static_cast<int>(sizeof pw - 1);
    if (n > size) n = size;
    std::memcpy(buf, pw, static_cast<size_t>(n));
    return n;
}
}  // namespace

std::string make_test_pki() {
    // Not a TempDir: the folder outlives the call, shared by a program's tests and
    // read by the servers they start until the program ends.
    char tmpl[] = "/tmp/brixpki.XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    std::string dir = std::string(tmpl) + "/";
    // The folder name goes into the shell line unquoted, which works because the template holds no
    // character that the shell treats specially.
    std::string cmd = std::string("sh ") + BRIX_MAKE_PKI + " " + dir;
    return system(cmd.c_str()) == 0 ? dir : "";
}

// SSL_set_fd does not hand over the socket, so SSL_free leaves it open and it is closed here.
// SSL_free sends no close_notify either: the peer sees a bare TCP close.
TlsClient::~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
}

bool TlsClient::connect_raw(int port) {
    // Writing to a server that already closed must fail the write, not end the test.
    signal(SIGPIPE, SIG_IGN);
    sockaddr_storage storage{};
    socklen_t len;
    const int family = ipv6_ ? AF_INET6 : AF_INET;
    if (ipv6_) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    fd_ = socket(family, SOCK_STREAM, 0);
    // Up to 100 tries 50 ms apart give a server that was just started about five seconds to
    // listen. Each retry takes a new socket, since the state of one whose connect failed is
    // unspecified.
    for (int i = 0; i < 100; ++i) {
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), len) == 0) return true;
        close(fd_);
        usleep(50000);
        fd_ = socket(family, SOCK_STREAM, 0);
    }
    return false;
}

bool TlsClient::connect(int port, const std::string& ca, const std::string& cert, const std::string& key,
                        std::string* err) {
    if (!connect_raw(port)) {
        *err = "no TCP connection";
        return false;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    // In TLS 1.2 the server checks the client certificate before the handshake ends, so a refusal
    // shows in SSL_connect. In TLS 1.3 it would show only in a later read.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx_, password_cb);
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
                          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)) {
        *err = "cannot load the client certificate";
        return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The connection goes to an address, so the name that the certificate must carry is given
    // separately.
    SSL_set1_host(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        *err = std::string("handshake failed: ") + buf;
        return false;
    }
    return true;
}

bool TlsClient::send(const std::string& text) {
    return ssl_ && SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

bool TlsClient::send_records_together(const std::string& first, const std::string& second) {
    int on = 1, off = 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    // While the socket is corked the kernel holds back partial segments. Clearing the option
    // afterwards pushes out what both writes left there.
    bool ok = send(first) && send(second);
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    return ok;
}

bool TlsClient::send_split_record(const std::string& text, int pause_ms) {
    if (!ssl_) return false;
    // The record is written into memory, then sent by hand in two halves.
    BIO* socket_bio = SSL_get_wbio(ssl_);
    BIO* held = BIO_new(BIO_s_mem());
    if (!held || BIO_up_ref(socket_bio) != 1) {
        BIO_free(held);
        return false;
    }
    // SSL_set0_wbio takes over the BIO it is given and releases the one before. The extra
    // reference taken above keeps the socket's BIO alive until it is put back, and putting it back
    // frees held, so the bytes are copied out first.
    SSL_set0_wbio(ssl_, held);
    bool ok = SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    char* bytes = nullptr;
    long n = BIO_get_mem_data(held, &bytes);
    std::string record(bytes, n > 0 ? static_cast<size_t>(n) : 0);
    SSL_set0_wbio(ssl_, socket_bio);
    size_t half = record.size() / 2;
    // These halves go straight to the socket because they are already encrypted. A record of 49
    // bytes leaves as 24 and then 25.
    ok = ok && half > 0 && ::send(fd_, record.data(), half, MSG_NOSIGNAL) == static_cast<ssize_t>(half);
    usleep(static_cast<useconds_t>(pause_ms) * 1000);
    return ok && ::send(fd_, record.data() + half, record.size() - half, MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(record.size() - half);
}

std::string TlsClient::read_reply(int ms) {
    long long end = now_ms() + ms;
    auto complete = [&] {
        return pending_.find("\nEND\r\n") != std::string::npos || pending_.rfind("END\r\n", 0) == 0;
    };
    while (!complete() && now_ms() < end) {
        // Bytes that OpenSSL has already decrypted do not make the socket readable, so poll is
        // asked only when none are waiting.
        if (SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
        }
        char buf[4096];
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) break;
        pending_.append(buf, static_cast<size_t>(n));
    }
    size_t cut = pending_.find("\nEND\r\n");
    std::string out;
    if (cut == std::string::npos) {
        out.swap(pending_);
    } else {
        // The cut keeps the six bytes of the end mark: with "A\nEND\r\nB" it is found at 1, seven
        // bytes are returned and "B" waits for the next call.
        out = pending_.substr(0, cut + 6);
        pending_.erase(0, cut + 6);
    }
    return out;
}

bool TlsClient::closed_by_peer(int ms) {
    long long end = now_ms() + ms;
    while (now_ms() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(recv(fd_, buf, sizeof buf, 0));
        // An orderly end and a failed read both count as closed.
        if (n <= 0) return true;
        pending_.append(buf, static_cast<size_t>(n));
    }
    return false;
}

}  // namespace brix::test
