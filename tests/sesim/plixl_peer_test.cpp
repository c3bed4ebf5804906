// The PLIXL peer: its line rules on their own, then a real TLS 1.3 client with the
// PSK over loopback, a client with another PSK, and one that never speaks.
#include "sesim/plixl_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "sesim/tls_keys.h"

namespace sesim {
namespace {

// One PSK for both uses: the TLS handshake with the peer and the key schedule inside the module.
const Bytes kPsk(32, 0x5A);
const char kSelect[] = "A 00A4040006010203040800\r\n";
const char kVerify[] = "A 002000000431323334\r\n";

CardConfig module_card() {
    CardConfig card;
    ImAppletConfig im;
    // Must equal the AID in kSelect, as the PIN below must equal the digits 31 32 33 34 in
    // kVerify.
    im.aid = {0x01, 0x02, 0x03, 0x04, 0x08, 0x00};
    im.psk = kPsk;
    im.pin = {'1', '2', '3', '4'};
    card.ims.push_back(im);
    return card;
}

PlixlConfig peer_config() {
    PlixlConfig cfg;
    cfg.enabled = true;
    cfg.psk = kPsk;
    // Short enough to wait for in a test, and far enough apart to tell the two deadlines from each
    // other. The limits in the TLS tests are set above them: 2000 ms for the handshake, 4000 ms
    // for the line.
    cfg.handshake_ms = 400;
    cfg.line_ms = 2000;
    return cfg;
}

// Lc is fixed at 20, so the hash must have 32 bytes.
std::string binder_line(const Bytes& hash) {
    return "A 0085000C20" + to_hex(hash) + "\r\n";
}

// Calls answer() directly, without TLS, each string standing for one record. The cases share one
// peer and run in order, so power, selection and PIN carry over from line to line.
TEST(PlixlPeerLines, OnlyOneLineOfTheThreeKindsPerRecord) {
    Engine engine(module_card());
    PlixlPeer peer(engine, peer_config());
    Bytes hash(32, 0x33);
    std::string binder = to_hex(hmac_sha256(psk_schedule(kPsk).binder_finished_key, hash)) + "9000\r\n";
    // The binder is asked for twice: the second time, after the refused lines, it shows that
    // module and PIN are still in place. The line with kLineMax zeros is over the limit because of
    // its "A " alone. After "off" even the SELECT that worked before gets ERROR.
    struct Case {
        std::string record, reply;
    } cases[] = {
        {"A 00A4040006010203040800\r\n", "ERROR\r\n"},  // the module is off before "on"
        {"on\r\n", "OK\r\n"},
        {kSelect, "9000\r\n"},
        {"A 0084060043\r\n", "6982\r\n"},  // locked until VERIFY
        {kVerify, "9000\r\n"},
        {binder_line(hash), binder},
        {"echo\r\n", "ERROR\r\n"},  // a serial start-up line, not taken here
        {"on", "ERROR\r\n"},        // no line end
        {"on\n", "ERROR\r\n"},
        {"on\r\noff\r\n", "ERROR\r\n"},  // two lines in one record
        {std::string(kSelect) + "\r\n", "ERROR\r\n"},
        {"A 00A4zz\r\n", "ERROR\r\n"},
        {"A " + std::string(PlixlPeer::kLineMax, '0') + "\r\n", "ERROR\r\n"},
        {"", "ERROR\r\n"},
        {binder_line(hash), binder},  // none of the refused lines touched the module
        {"off\r\n", "OK\r\n"},
        {kSelect, "ERROR\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(peer.answer(c.record), c.reply) << c.record;
}

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The client's PSK, looked up by OpenSSL when it builds the ClientHello.
Bytes g_client_psk;
// OpenSSL takes over the session handed out through sess, so it is not freed here. The identity is
// static because OpenSSL still reads it after the return.
int use_psk(SSL* ssl, const EVP_MD*, const unsigned char** id, size_t* idlen, SSL_SESSION** sess) {
    static const char kIdentity[] = "Client_identity";
    // 13 01 is TLS_AES_128_GCM_SHA256, the one suite the client offers. A PSK is bound to the hash
    // of its suite, so the two must agree.
    const unsigned char gcm[2] = {0x13, 0x01};
    SSL_SESSION* s = SSL_SESSION_new();
    SSL_SESSION_set1_master_key(s, g_client_psk.data(), g_client_psk.size());
    SSL_SESSION_set_cipher(s, SSL_CIPHER_find(ssl, gcm));
    SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION);
    *sess = s;
    *id = reinterpret_cast<const unsigned char*>(kIdentity);
    *idlen = sizeof kIdentity - 1;
    return 1;
}

std::atomic<int> g_tickets{0};
// Called for each session the server offers through a ticket. Returning 0 tells OpenSSL that no
// reference was kept.
int count_ticket(SSL*, SSL_SESSION*) {
    ++g_tickets;
    return 0;
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Keeps a read from hanging for ever. It must stay longer than the 4000 ms given to
    // closed_within, or a mere timeout would pass for a closed connection.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TLS 1.3 client that knows only the PSK. The key goes through the global g_client_psk, which
// the constructor sets and the handshake reads, so a client has to connect before one with another
// PSK is made.
class Client {
public:
    explicit Client(const Bytes& psk) {
        g_client_psk = psk;
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(ctx_.get(), "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set1_groups_list(ctx_.get(), "P-256");
        SSL_CTX_set_psk_use_session_callback(ctx_.get(), use_psk);
        // Without client caching OpenSSL would not call count_ticket, and the check for zero
        // tickets would prove nothing.
        SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_CLIENT);
        SSL_CTX_sess_set_new_cb(ctx_.get(), count_ticket);
    }
    // SSL_set_fd leaves the socket with the caller, so it is closed separately. No close_notify is
    // sent: the peer just sees the connection end.
    ~Client() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool connect(int port) {
        fd_ = connect_to(port);
        ssl_ = SSL_new(ctx_.get());
        SSL_set_fd(ssl_, fd_);
        bool ok = fd_ >= 0 && SSL_connect(ssl_) == 1;
        // Some handshakes are meant to fail; their errors must not stay in the thread's queue for
        // the next client.
        ERR_clear_error();
        return ok;
    }
    // One line out, one record back.
    std::string line(const std::string& text) {
        if (SSL_write(ssl_, text.data(), static_cast<int>(text.size())) <= 0) return "WRITE FAILED";
        char buf[2048];
        // One SSL_read returns data from a single record at most, so a reply split over two
        // records would not match.
        int n = SSL_read(ssl_, buf, sizeof buf);
        ERR_clear_error();
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "READ FAILED";
    }
    // True when the peer ends the connection (close_notify, or the socket closed)
    // within `ms`.
    bool closed_within(int ms) {
        auto t0 = std::chrono::steady_clock::now();
        char buf[64];
        int n = SSL_read(ssl_, buf, sizeof buf);
        ERR_clear_error();
        return n <= 0 && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(ms);
    }

private:
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

// Runs the peer in a thread of its own. listen() comes first, so the port is known and clients can
// queue even before run() accepts them.
class PlixlPeerTls : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(peer_.listen(&err)) << err;
        thread_ = std::thread([this] { peer_.run(stop_); });
    }
    void TearDown() override {
        stop_ = true;
        // The thread uses the members below, so it must have ended before they are destroyed; it
        // is not joinable when listen() failed.
        if (thread_.joinable()) thread_.join();
    }
    // Declared before peer_, which is built with it and so must be destroyed first.
    Engine engine_{module_card()};
    PlixlPeer peer_{engine_, peer_config()};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The inner scope closes the first client before the second connects. The second finds SELECT
// refused until "on", and then a locked module, so neither power nor PIN outlives a connection.
TEST_F(PlixlPeerTls, ModuleSessionOverTlsThenTheNextClientStartsPoweredDown) {
    g_tickets = 0;
    Bytes hash(32, 0x44);
    {
        Client c(kPsk);
        ASSERT_TRUE(c.connect(peer_.port()));
        EXPECT_EQ(c.line("on\r\n"), "OK\r\n");
        EXPECT_EQ(c.line(kSelect), "9000\r\n");
        EXPECT_EQ(c.line(kVerify), "9000\r\n");
        std::string binder = c.line(binder_line(hash));
        EXPECT_EQ(binder, to_hex(hmac_sha256(psk_schedule(kPsk).binder_finished_key, hash)) + "9000\r\n");
        EXPECT_EQ(c.line("hello\r\n"), "ERROR\r\n");
    }
    // Checked after several replies, because TLS 1.3 tickets arrive after the handshake and are
    // handled while the client reads.
    EXPECT_EQ(g_tickets.load(), 0);  // no session tickets
    Client next(kPsk);
    ASSERT_TRUE(next.connect(peer_.port()));
    EXPECT_EQ(next.line(kSelect), "ERROR\r\n");
    EXPECT_EQ(next.line("on\r\n"), "OK\r\n");
    EXPECT_EQ(next.line(kSelect), "9000\r\n");
    EXPECT_EQ(next.line("A 0084060043\r\n"), "6982\r\n");  // the PIN of the last client is gone
}

TEST_F(PlixlPeerTls, ForeignPskAndSilentClientsDoNotHoldThePeer) {
    {
        Client wrong(Bytes(32, 0x01));
        EXPECT_FALSE(wrong.connect(peer_.port()));
    }
    // Connected but silent: dropped at the handshake deadline.
    int idle = connect_to(peer_.port());
    ASSERT_GE(idle, 0);
    auto t0 = std::chrono::steady_clock::now();
    // The socket also becomes readable when the other side closes; recv then gives 0, or -1 after
    // a reset, where any byte of data would give 1.
    pollfd p{idle, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    char c;
    EXPECT_LE(::recv(idle, &c, 1, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    ::close(idle);
    // Handshake done, then no line: dropped at the line deadline.
    Client quiet(kPsk);
    ASSERT_TRUE(quiet.connect(peer_.port()));
    // The peer's line deadline is 2000 ms, so 4000 leaves room for a slow machine and still ends
    // before the 5-second socket timeout.
    EXPECT_TRUE(quiet.closed_within(4000));
    Client good(kPsk);
    ASSERT_TRUE(good.connect(peer_.port()));
    EXPECT_EQ(good.line("on\r\n"), "OK\r\n");
}

}  // namespace
}  // namespace sesim
