// The PLIX client transport: against a real brixd (I2C slots 1005 and 1006) for the
// credentials, the host-name check and real exchanges, and against a scripted TLS
// server that sends chosen replies in chosen records for the reply reading.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "plixclient/client.h"
#include "tests/support/plix_instance.h"
#include "tests/support/quiet_peer.h"
#include "tests/support/tls_client.h"

using brix::PlixConnection;
using brix::PlixCredentials;
using brix::PlixOpenResult;

namespace {

std::string g_pki;

std::string pki() {
    if (g_pki.empty()) g_pki = brix::test::make_test_pki();
    return g_pki;
}

struct AliceCredentials {
    std::string ca = pki() + "root.pem";
    std::string cert = pki() + "alice.pem";
    std::string key = pki() + "alicekey.pem";
    std::string password = "vimbor";
    PlixCredentials get() const {
        PlixCredentials c;
        c.ca_file = ca.c_str();
        c.cert_file = cert.c_str();
        c.key_file = key.c_str();
        c.password = password.c_str();
        return c;
    }
};

std::string apdu_frame(const char* seid, const std::vector<uint8_t>& cmd) {
    char frame[brix::kPlixFrameRoom];
    int n = brix::plix_apdu_frame(seid, cmd.data(), cmd.size(), frame, sizeof frame);
    return n < 0 ? "" : std::string(frame, static_cast<size_t>(n));
}

TEST(PlixFrames, ExactBytesAndTheRoomOfOneScript) {
    char frame[brix::kPlixFrameRoom];
    ASSERT_EQ(brix::plix_poweron_frame("1005", frame, sizeof frame), 35);
    EXPECT_STREQ(frame, "BEGIN WINSCARD\r\nPOWERON 1005\r\nEND\r\n");
    EXPECT_EQ(apdu_frame("se/2", {0x00, 0xA4, 0x04, 0x00, 0xAB}), "BEGIN WINSCARD\r\nAPDU se/2 00A40400AB\r\nEND\r\n");
    // 30 bytes of frame around the name and the hex text, zero included.
    std::vector<uint8_t> longest((2048 - 30 - 4) / 2, 0x5A);
    EXPECT_EQ(apdu_frame("1005", longest).size(), 2047u);
    longest.push_back(0x5A);
    EXPECT_EQ(apdu_frame("1005", longest), "");
    EXPECT_EQ(brix::plix_poweron_frame(std::string(2100, 'x').c_str(), frame, sizeof frame), -1);
}

// A TLS server on 127.0.0.1 (by default with an RSA certificate that names it) that
// answers each frame it receives with the next reply, each piece in a TLS record of its
// own.
class ScriptedServer {
public:
    using Reply = std::vector<std::string>;

    // cert: <cert>.pem and <cert>-plain.pem of the test PKI; ciphers: the TLS 1.2
    // suites the server takes (nullptr: OpenSSL's defaults).
    explicit ScriptedServer(std::vector<Reply> replies, const std::string& cert = "server-rsa",
                            const char* ciphers = nullptr, bool ipv6 = false)
        : replies_(std::move(replies)), ipv6_(ipv6) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ciphers) SSL_CTX_set_cipher_list(ctx_, ciphers);
        SSL_CTX_use_certificate_chain_file(ctx_, (pki() + cert + ".pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, (pki() + cert + "-plain.pem").c_str(), SSL_FILETYPE_PEM);
        brix::NetAddress a;
        brix::parse_host_port(ipv6 ? "[::1]:0" : "127.0.0.1:0", &a);
        listen_ = brix::listen_tcp(a, 1).release();
        socklen_t len = a.length;
        getsockname(listen_, a.get(), &len);
        port_ = static_cast<int>(a.port());
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listen_);
        SSL_CTX_free(ctx_);
    }
    std::string address() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
    // Every frame received, in order (read after the client closed).
    const std::vector<std::string>& frames() const { return frames_; }
    // The suite of the handshake; waits for the client to close.
    const std::string& cipher() {
        if (thread_.joinable()) thread_.join();
        return cipher_;
    }

private:
    void serve() {
        // A client that gave up on a reply is gone before the rest of it is written.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            cipher_ = SSL_get_cipher_name(ssl);
            std::string in;
            for (const Reply& reply : replies_) {
                while (in.find("END\r\n") == std::string::npos) {
                    char buf[4096];
                    int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    in.append(buf, static_cast<size_t>(n));
                }
                size_t end = in.find("END\r\n");
                if (end == std::string::npos) break;
                frames_.push_back(in.substr(0, end + 5));
                in.erase(0, end + 5);
                for (const std::string& piece : reply) {
                    if (piece.empty()) {
                        shutdown(fd, SHUT_RDWR);  // an empty piece drops the connection
                        break;
                    }
                    SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
                }
            }
            char buf[256];
            while (SSL_read(ssl, buf, sizeof buf) > 0) {
            }
        }
        SSL_free(ssl);
        close(fd);
    }

    std::vector<Reply> replies_;
    std::vector<std::string> frames_;
    std::string cipher_;
    bool ipv6_ = false;
    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

struct ReplyCase {
    const char* what;
    ScriptedServer::Reply pieces;
    bool with_data;
    int expected;  // the result of read_reply
    std::string text;
};

std::string answer_of(size_t chars) {
    return "BEGIN WINSCARD\r\n+006 001 " + std::string(chars, 'A') + "\r\nEND\r\n";
}

// Answer lines numbered 2, which a reader skips while it waits for number 1.
std::string many_skipped_lines(int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) lines += "+009 002 x\r\n";
    return lines;
}

TEST(PlixReplies, ReadLineByLineWhateverTheRecords) {
    const ReplyCase cases[] = {
        {"plain answer", {"BEGIN WINSCARD\r\n+006 001 9000\r\nEND\r\n"}, true, 4, "9000"},
        {"split inside lines", {"BEGIN WIN", "SCARD\r\n+006 0", "01 90", "00\r", "\nEND", "\r\n"}, true, 4, "9000"},
        {"other numbers skipped", {"BEGIN s\r\n+009 002 x\r\n+006 001 6A82\r\nEND\r\n"}, true, 4, "6A82"},
        {"only number 2", {"BEGIN s\r\n+006 002 9000\r\nEND\r\n"}, true, -1, ""},
        {"error answer", {"BEGIN WINSCARD\r\n-806 001 APDU execution error\r\nEND\r\n"}, true, -1, ""},
        {"no BEGIN", {"+006 001 9000\r\nEND\r\n"}, true, -1, ""},
        {"number not decimal", {"BEGIN\r\n+006 0x1 9000\r\nEND\r\n"}, true, -1, ""},
        {"no text", {"BEGIN\r\n+006 001\r\nEND\r\n"}, true, -1, ""},
        {"no END", {"BEGIN\r\n+006 001 9000\r\nBEGIN\r\n"}, true, -1, ""},
        {"closed before END", {"BEGIN\r\n+006 001 9000\r\n", ""}, true, -1, ""},
        {"2047 characters", {answer_of(2047)}, true, 2047, std::string(2047, 'A')},
        {"2048 characters", {answer_of(2048)}, true, -1, ""},
        {"status only, any code",
         {"BEGIN WINSCARD\r\n+008 001 warning SEID 5 was already powered\r\nEND\r\n"},
         false,
         0,
         ""},
        {"status only, error", {"BEGIN WINSCARD\r\n-408 001 POWERON invalid SEID (5)\r\nEND\r\n"}, false, -1, ""},
        {"more lines than one reply may have",
         {"BEGIN s\r\n" + many_skipped_lines(brix::kPlixReplyMaxLines) + "+006 001 9000\r\nEND\r\n"},
         true,
         -1,
         ""},
        {"skipped lines within the bound",
         {"BEGIN s\r\n" + many_skipped_lines(brix::kPlixReplyMaxLines - 3) + "+006 001 9000\r\nEND\r\n"},
         true,
         4,
         "9000"},
    };
    AliceCredentials alice;
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server({c.pieces});
        PlixConnection conn;
        ASSERT_EQ(conn.open(server.address().c_str(), alice.get()), PlixOpenResult::kOk);
        std::string frame = apdu_frame("7", {0x00, 0xB0, 0x00, 0x00, 0x00});
        ASSERT_TRUE(conn.send(frame.data(), frame.size()));
        char data[brix::kPlixDataRoom];
        std::memset(data, 0, sizeof data);
        EXPECT_EQ(conn.read_reply(c.with_data ? data : nullptr, sizeof data), c.expected);
        if (c.expected > 0) {
            EXPECT_EQ(std::string(data), c.text);
        }
        conn.close();
    }
}

// The usual reply is read in one pass; a blank before BEGIN, which the line-by-line
// reading skips, sends the same bytes that way. Both must agree on every shape near
// the usual one.
TEST(PlixReplies, TheUsualShapeReadsAsLineByLine) {
    const std::string shapes[] = {
        "BEGIN WINSCARD\r\n+006 001 9000\r\nEND\r\n",
        "BEGIN \r\n+006 001 9000\r\nEND\r\n",
        "BEGIN\r\n+006 001 9000\r\nEND\r\n",
        "BEGIN\n+006 001 9000\nEND\n",
        "BEGINX\r\n+006 001 9000\r\nEND\r\n",
        "BEGIN \r\n+006 001 90 00 \r\nEND\r\n",
        "BEGIN \r\n+006 001  9000\r\nEND x\r\n",
        "BEGIN \r\n+006 001 9000\rjunk\r\nEND\r\n",
        "BEGIN \r\n+006 001 9000\r\nEND",
        "BEGIN \r\n+006 001 9000\r\nEND\r",
        "BEGIN \r\n+006 001 9000\r\nENDS\r\n",
        "BEGIN \r\n+006 001 9000\r\nEND\n",
        "BEGIN \r\n+006 001 9000\r\n END\r\n-900 001 stray\r\n",
        "BEGIN \r\n+006 001 \r\nEND\r\n",
        "BEGIN \r\n+006 001 \x01\r\nEND\r\n",
        "BEGIN \r\n+006 002 9000\r\n+006 001 6A82\r\nEND\r\n",
        "BEGIN \r\n+06 001 9000\r\nEND\r\n",
        "BEGIN \r\n+0x6 001 9000\r\nEND\r\n",
        "BEGIN \r\n+006 1 9000\r\nEND\r\n",
        "BEGIN \r\n-806 001 APDU execution error\r\nEND\r\n",
        "BEGIN \r\n+006 001 90\n00\r\nEND\r\n",
        "BEGIN \r\n+006 001 " + std::string(15, 'A') + "\r\nEND\r\n",
        "BEGIN \r\n+006 001 " + std::string(16, 'A') + "\r\nEND\r\n",
    };
    for (const std::string& reply : shapes) {
        SCOPED_TRACE(reply);
        const std::string apart = " " + reply;
        EXPECT_EQ(brix::plix_parse_reply(reply.data(), reply.size(), nullptr, 0),
                  brix::plix_parse_reply(apart.data(), apart.size(), nullptr, 0));
        for (size_t room : {size_t{16}, brix::kPlixDataRoom}) {
            std::vector<char> one(room, '\x7f');
            std::vector<char> other(room, '\x7f');
            const int n = brix::plix_parse_reply(reply.data(), reply.size(), one.data(), room);
            ASSERT_EQ(n, brix::plix_parse_reply(apart.data(), apart.size(), other.data(), room));
            if (n >= 0) {
                EXPECT_EQ(std::string(one.data(), static_cast<size_t>(n) + 1),
                          std::string(other.data(), static_cast<size_t>(n) + 1));
            }
        }
        // Cut short, the reply is incomplete either way.
        for (size_t cut = 0; cut < reply.size(); ++cut) {
            char text[64];
            EXPECT_EQ(brix::plix_parse_reply(reply.data(), cut, text, sizeof text),
                      brix::plix_parse_reply(apart.data(), cut + 1, text, sizeof text));
        }
    }
    // The usual shape itself is taken whole.
    char text[16];
    EXPECT_EQ(brix::plix_parse_reply(shapes[0].data(), shapes[0].size(), text, sizeof text), 4);
    EXPECT_STREQ(text, "9000");
}

TEST(PlixReplies, BytesAfterEndAreDropped) {
    ScriptedServer server({{"BEGIN WINSCARD\r\n+006 001 9000\r\nEND\r\n-900 001 stray\r\n"},
                           {"BEGIN WINSCARD\r\n+006 001 6F00\r\nEND\r\n"}});
    AliceCredentials alice;
    PlixConnection conn;
    ASSERT_EQ(conn.open(server.address().c_str(), alice.get()), PlixOpenResult::kOk);
    char data[64];
    // The stray line does not reach the next reply, whether it is read apart or as one
    // exchange with its script.
    std::string frame = apdu_frame("7", {0x80, 0xCA});
    ASSERT_TRUE(conn.send(frame.data(), frame.size()));
    ASSERT_EQ(conn.read_reply(data, sizeof data), 4);
    EXPECT_STREQ(data, "9000");
    ASSERT_EQ(conn.exchange(frame.data(), frame.size(), data, sizeof data), 4);
    EXPECT_STREQ(data, "6F00");
    conn.close();
    EXPECT_EQ(conn.exchange(frame.data(), frame.size(), data, sizeof data), brix::kPlixSendFailed);
}

bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// Writes to a server that has gone away fail; they raise no SIGPIPE, which would end
// a program that never set it aside, and leave none pending for one that blocks it.
TEST(PlixWrites, AServerThatWentAwayFailsTheWriteNotTheProgram) {
    AliceCredentials alice;
    const std::string frame = apdu_frame("7", {0x80, 0xCA, 0x01, 0x01, 0x00});
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "SIGPIPE blocked" : "SIGPIPE as the program found it");
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t old;
        pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe, &old);
        ScriptedServer server({{""}});
        PlixConnection conn;
        ASSERT_EQ(conn.open(server.address().c_str(), alice.get()), PlixOpenResult::kOk);
        // Nothing is read: the writes meet the closed socket itself.
        ASSERT_TRUE(conn.send(frame.data(), frame.size()));
        server.cipher();  // the server has closed its socket
        bool failed = false;
        for (int i = 0; i < 100 && !failed; ++i) {
            failed = !conn.send(frame.data(), frame.size());
            if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(conn.exchange(frame.data(), frame.size(), nullptr, 0), brix::kPlixSendFailed);
        EXPECT_TRUE(conn.peer_closed());
        conn.close();
        EXPECT_FALSE(sigpipe_pending());
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
}

// The server certificate names the host as common TLS clients read it: an address by
// its IP entries, a name by its DNS entries, the common name only where the certificate
// has no entry of that kind.
TEST(PlixHostNames, CheckedAgainstTheEntriesOfTheHostsKind) {
    struct Case {
        const char* cert;  // what it names
        const char* host;
        bool accepted;
    };
    const Case cases[] = {
        {"host-ip", "127.0.0.1", true},          // IP 127.0.0.1, CN Test Server
        {"host-ip", "localhost", false},         //
        {"host-dns", "localhost", true},         // DNS localhost, CN Test Server
        {"host-dns", "127.0.0.1", false},        //
        {"host-cn-ip", "127.0.0.1", true},       // CN 127.0.0.1 only
        {"host-cn-ip", "localhost", false},      //
        {"host-cn-dns", "localhost", true},      // CN localhost only
        {"host-cn-dns", "127.0.0.1", false},     //
        {"host-cn-other", "127.0.0.1", false},   // CN other.example only
        {"host-cn-other", "localhost", false},   //
        {"host-ip-other", "127.0.0.1", false},   // IP 10.0.0.5, CN 127.0.0.1
        {"host-dns-other", "localhost", false},  // DNS other.example, CN localhost
        {"host-dns-cn-ip", "127.0.0.1", true},   // DNS localhost, CN 127.0.0.1
        {"host-dns-cn-ip", "localhost", true},   //
        {"host-ip6", "[::1]", true},             // IP ::1
        {"host-ip", "[::1]", false},             // IP 127.0.0.1 only
        {"host-ip6-other", "[::1]", false},      // IP 2001:db8::1, CN ::1
        {"host-cn-ip6", "[::1]", true},          // CN ::1 only
        {"host-cn-ip", "[::1]", false},          // CN 127.0.0.1 only
    };
    AliceCredentials alice;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " at " + c.host);
        ScriptedServer server({}, c.cert, nullptr, c.host[0] == '[');
        std::string at = c.host + server.address().substr(server.address().rfind(':'));
        PlixConnection conn;
        PlixOpenResult r = conn.open(at.c_str(), alice.get(), 3000);
        if (c.accepted) {
            EXPECT_EQ(r, PlixOpenResult::kOk);
            EXPECT_EQ(conn.failure(), brix::PlixFailure::kNone);
        } else {
            EXPECT_EQ(r, PlixOpenResult::kHandshake);
            EXPECT_EQ(conn.failure(), brix::PlixFailure::kHostName);
            EXPECT_EQ(conn.verify_error(), std::strcmp(c.host, "localhost") == 0 ? X509_V_ERR_HOSTNAME_MISMATCH
                                                                                 : X509_V_ERR_IP_ADDRESS_MISMATCH);
            EXPECT_FALSE(conn.is_open());
        }
        conn.close();
    }
}

// A failed open tells what went wrong, so that the caller can say it.
// Forward secrecy with either kind of server key; the RSA key exchange only for a server
// that takes nothing else.
TEST(PlixClientSuites, EcdheFirstWithEitherKeyAndRsaKeyExchangeLast) {
    AliceCredentials alice;
    const struct {
        const char* cert;
        const char* server_ciphers;
        const char* expected;
    } cases[] = {
        {"server", nullptr, "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"server-rsa", nullptr, "ECDHE-RSA-AES128-GCM-SHA256"},
        {"server", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"server-rsa", "AES128-GCM-SHA256", "AES128-GCM-SHA256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + (c.server_ciphers ? c.server_ciphers : "defaults"));
        ScriptedServer server({}, c.cert, c.server_ciphers);
        {
            PlixConnection conn;
            EXPECT_EQ(conn.open(server.address().c_str(), alice.get()), PlixOpenResult::kOk);
        }
        EXPECT_EQ(server.cipher(), c.expected);
    }
}

TEST(PlixOpenFailures, TheDetailBehindTheResult) {
    using Mode = brix::test::QuietPeer::Mode;
    AliceCredentials alice;
    AliceCredentials rogue_ca;
    rogue_ca.ca = pki() + "rogue.pem";
    const int closed_port = brix::test::free_port();
    {
        SCOPED_TRACE("server certificate of an unknown CA");
        ScriptedServer server({});
        PlixConnection conn;
        EXPECT_EQ(conn.open(server.address().c_str(), rogue_ca.get()), PlixOpenResult::kHandshake);
        EXPECT_EQ(conn.failure(), brix::PlixFailure::kCertificate);
        EXPECT_EQ(conn.verify_error(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    }
    {
        SCOPED_TRACE("no shared cipher");
        ScriptedServer server({}, "server", "ECDHE-ECDSA-CHACHA20-POLY1305");
        PlixConnection conn;
        EXPECT_EQ(conn.open(server.address().c_str(), alice.get()), PlixOpenResult::kHandshake);
        EXPECT_EQ(conn.failure(), brix::PlixFailure::kTls);
        ASSERT_NE(conn.tls_reason(), nullptr);
        EXPECT_EQ(conn.verify_error(), 0);
    }
    {
        SCOPED_TRACE("nothing listens");
        PlixConnection conn;
        std::string at = "127.0.0.1:" + std::to_string(closed_port);
        EXPECT_EQ(conn.open(at.c_str(), alice.get()), PlixOpenResult::kTcpConnect);
        EXPECT_EQ(conn.failure(), brix::PlixFailure::kRefused);
    }
    {
        SCOPED_TRACE("the host has no address");
        PlixConnection conn;
        EXPECT_EQ(conn.open("no-such-host.invalid:8888", alice.get()), PlixOpenResult::kTcpConnect);
        EXPECT_EQ(conn.failure(), brix::PlixFailure::kLookup);
    }
    {
        SCOPED_TRACE("accepts, never speaks TLS");
        brix::test::QuietPeer peer(pki(), {Mode::kSilentTcp});
        PlixConnection conn;
        EXPECT_EQ(conn.open(peer.address().c_str(), alice.get(), 300), PlixOpenResult::kHandshake);
        EXPECT_EQ(conn.failure(), brix::PlixFailure::kTimedOut);
    }
    {
        SCOPED_TRACE("a later success clears the detail");
        ScriptedServer server({});
        PlixConnection conn;
        std::string at = "127.0.0.1:" + std::to_string(closed_port);
        ASSERT_EQ(conn.open(at.c_str(), alice.get()), PlixOpenResult::kTcpConnect);
        EXPECT_EQ(conn.open(server.address().c_str(), alice.get()), PlixOpenResult::kOk);
        EXPECT_EQ(conn.failure(), brix::PlixFailure::kNone);
    }
}

long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Every call on the peer ends within the connection's time limit, whatever the peer
// leaves undone.
TEST(PlixTimeLimits, AQuietPeerHoldsNoCallLongerThanTheLimit) {
    using Mode = brix::test::QuietPeer::Mode;
    AliceCredentials alice;
    const int kLimit = 300;
    char frame[brix::kPlixFrameRoom];
    const int frame_len = brix::plix_poweron_frame("1005", frame, sizeof frame);
    {
        SCOPED_TRACE("accepts, never speaks TLS: the handshake");
        brix::test::QuietPeer peer(pki(), {Mode::kSilentTcp});
        PlixConnection conn;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(conn.open(peer.address().c_str(), alice.get(), kLimit), PlixOpenResult::kHandshake);
        EXPECT_GE(ms_since(start), kLimit - 50);
        EXPECT_LT(ms_since(start), 2000);
        EXPECT_FALSE(conn.is_open());
    }
    {
        SCOPED_TRACE("handshake, then silence: the reply");
        brix::test::QuietPeer peer(pki(), {Mode::kSilentTls});
        PlixConnection conn;
        ASSERT_EQ(conn.open(peer.address().c_str(), alice.get(), kLimit), PlixOpenResult::kOk);
        ASSERT_TRUE(conn.send(frame, static_cast<size_t>(frame_len)));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(conn.read_reply(nullptr, 0), brix::kPlixTimedOut);
        EXPECT_GE(ms_since(start), kLimit - 50);
        EXPECT_LT(ms_since(start), 2000);
        EXPECT_EQ(conn.exchange(frame, static_cast<size_t>(frame_len), nullptr, 0), brix::kPlixTimedOut);
    }
    {
        SCOPED_TRACE("reads nothing: the send");
        brix::test::QuietPeer peer(pki(), {Mode::kNeverReads});
        PlixConnection conn;
        ASSERT_EQ(conn.open(peer.address().c_str(), alice.get(), kLimit), PlixOpenResult::kOk);
        // More than any socket buffers hold.
        std::string flood(64u << 20, 'x');
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(conn.send(flood.data(), flood.size()));
        EXPECT_LT(ms_since(start), 3000);
        EXPECT_EQ(conn.exchange(flood.data(), flood.size(), nullptr, 0), brix::kPlixSendFailed);
        conn.close();  // never waits for a peer that reads nothing
        EXPECT_LT(ms_since(start), 3000);
    }
    {
        SCOPED_TRACE("a limit of 0 is the default, not none");
        brix::test::QuietPeer peer(pki(), {Mode::kAnswerAll});
        PlixConnection conn;
        ASSERT_EQ(conn.open(peer.address().c_str(), alice.get(), 0), PlixOpenResult::kOk);
        ASSERT_TRUE(conn.send(frame, static_cast<size_t>(frame_len)));
        EXPECT_EQ(conn.read_reply(nullptr, 0), 0);
    }
}

// A real server: its certificate, the client's credentials and real scripts.
class PlixClientAgainstBrixd : public testing::Test {
protected:
    void start(const std::string& server_cert, bool ipv6 = false) {
        brix::test::PlixInstanceOptions o;
        o.program = BRIXD;
        o.pki = pki();
        o.server_cert = server_cert;
        o.ipv6 = ipv6;
        std::string err;
        ASSERT_TRUE(server_.start(o, &err)) << err;
    }
    std::string at(const char* host) const { return std::string(host) + ":" + std::to_string(server_.port()); }

    brix::test::PlixInstance server_;
    AliceCredentials alice_;
};

TEST_F(PlixClientAgainstBrixd, PowerOnAndApduScripts) {
    start("server-rsa");
    PlixConnection conn;
    ASSERT_EQ(conn.open(at("127.0.0.1").c_str(), alice_.get()), PlixOpenResult::kOk);
    EXPECT_EQ(conn.open(at("127.0.0.1").c_str(), alice_.get()), PlixOpenResult::kAlreadyOpen);
    char frame[brix::kPlixFrameRoom];
    int n = brix::plix_poweron_frame("1005", frame, sizeof frame);
    ASSERT_TRUE(conn.send(frame, static_cast<size_t>(n)));
    EXPECT_EQ(conn.read_reply(nullptr, 0), 0);
    // Powered twice by the same session: a warning, still a "+" answer.
    ASSERT_TRUE(conn.send(frame, static_cast<size_t>(n)));
    EXPECT_EQ(conn.read_reply(nullptr, 0), 0);

    std::string apdu = apdu_frame("1005", {0x00, 0xA4, 0x04, 0x00, 0x00});
    ASSERT_TRUE(conn.send(apdu.data(), apdu.size()));
    char data[brix::kPlixDataRoom];
    ASSERT_EQ(conn.read_reply(data, sizeof data), 4);
    EXPECT_STREQ(data, "9000");
    // An SEID the user cannot name: the error answer fails the exchange, the
    // connection stays usable.
    n = brix::plix_poweron_frame("77", frame, sizeof frame);
    ASSERT_TRUE(conn.send(frame, static_cast<size_t>(n)));
    EXPECT_EQ(conn.read_reply(nullptr, 0), -1);
    conn.close();
    EXPECT_FALSE(conn.is_open());
    EXPECT_TRUE(server_.process().wait_for("End of session (sid=1), 1 secure elements has been powered off", 5000))
        << server_.process().output();
}

TEST_F(PlixClientAgainstBrixd, TheCertificateMustNameTheHost) {
    start("server-dns");  // DNS:localhost only
    PlixConnection conn;
    EXPECT_EQ(conn.open(at("localhost").c_str(), alice_.get()), PlixOpenResult::kOk);
    conn.close();
    EXPECT_EQ(conn.open(at("127.0.0.1").c_str(), alice_.get()), PlixOpenResult::kHandshake);
    EXPECT_EQ(conn.failure(), brix::PlixFailure::kHostName);
    EXPECT_FALSE(conn.is_open());
}

// A server on ::1, reached by its address and by a name that has only that address.
TEST_F(PlixClientAgainstBrixd, Ipv6ByAddressAndByName) {
    start("server", true);
    PlixConnection conn;
    EXPECT_EQ(conn.open(at("[::1]").c_str(), alice_.get()), PlixOpenResult::kOk);
    char frame[brix::kPlixFrameRoom];
    int n = brix::plix_poweron_frame("1005", frame, sizeof frame);
    ASSERT_TRUE(conn.send(frame, static_cast<size_t>(n)));
    EXPECT_EQ(conn.read_reply(nullptr, 0), 0);
    conn.close();
    // The name as Debian's hosts file gives it: ::1 (an IPv4 query may map it to
    // 127.0.0.1, where nothing listens here).
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    addrinfo* v6 = nullptr;
    const bool named = getaddrinfo("ip6-localhost", nullptr, &hints, &v6) == 0;
    if (v6) freeaddrinfo(v6);
    if (!named) GTEST_SKIP() << "ip6-localhost does not name ::1 here";
    EXPECT_EQ(conn.open(at("ip6-localhost").c_str(), alice_.get()), PlixOpenResult::kOk) << conn.tls_reason();
}

// The server is vouched for by the given CA alone: a CA that OpenSSL's environment
// names (SSL_CERT_FILE, SSL_CERT_DIR, like the system's roots) does not make a server
// that another CA certified trusted. Remote readers, grid slots, plix and senmap all
// open their connections here.
TEST_F(PlixClientAgainstBrixd, OnlyTheGivenCaIsTrusted) {
    start("rogue-server");
    const struct {
        const char* variable;
        std::string value;
    } cases[] = {{"SSL_CERT_FILE", pki() + "rogue.pem"}, {"SSL_CERT_DIR", pki() + "rogue-certs"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        ASSERT_EQ(setenv(c.variable, c.value.c_str(), 1), 0);
        PlixConnection conn;
        PlixOpenResult r = conn.open(at("127.0.0.1").c_str(), alice_.get());
        unsetenv(c.variable);
        EXPECT_EQ(r, PlixOpenResult::kHandshake);
        EXPECT_EQ(conn.failure(), brix::PlixFailure::kCertificate);
        EXPECT_EQ(conn.verify_error(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
        EXPECT_FALSE(conn.is_open());
    }
    // The same server with its own CA given: the refusal above was the CA's alone.
    AliceCredentials rogue_ca;
    rogue_ca.ca = pki() + "rogue.pem";
    PlixConnection conn;
    EXPECT_EQ(conn.open(at("127.0.0.1").c_str(), rogue_ca.get()), PlixOpenResult::kOk) << conn.tls_reason();
}

TEST_F(PlixClientAgainstBrixd, CredentialFailuresAreReturned) {
    start("server-rsa");
    struct Case {
        const char* what;
        AliceCredentials c;
        PlixOpenResult expected;
    };
    std::vector<Case> cases(6);
    cases[0] = {"no CA file", {}, PlixOpenResult::kCaFile};
    cases[0].c.ca = pki() + "missing.pem";
    cases[1] = {"no certificate", {}, PlixOpenResult::kCertificate};
    cases[1].c.cert = pki() + "missing.pem";
    cases[2] = {"wrong pass phrase", {}, PlixOpenResult::kPrivateKey};
    cases[2].c.password = "vimbo";
    cases[3] = {"key of another certificate", {}, PlixOpenResult::kPrivateKey};
    cases[3].c.key = pki() + "bobkey.pem";
    cases[4] = {"server CA unknown", {}, PlixOpenResult::kHandshake};
    cases[4].c.ca = pki() + "rogue.pem";
    cases[5] = {"client certificate of another CA", {}, PlixOpenResult::kHandshake};
    cases[5].c.cert = pki() + "rogue-alice.pem";
    cases[5].c.key = pki() + "rogue-alicekey.pem";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlixConnection conn;
        PlixOpenResult r = conn.open(at("127.0.0.1").c_str(), c.c.get());
        if (r == PlixOpenResult::kOk) {
            // TLS 1.2 servers may refuse a client certificate only after the client's
            // Finished: the first exchange then fails.
            char frame[brix::kPlixFrameRoom];
            int n = brix::plix_poweron_frame("1005", frame, sizeof frame);
            EXPECT_TRUE(!conn.send(frame, static_cast<size_t>(n)) || conn.read_reply(nullptr, 0) < 0);
            EXPECT_EQ(c.expected, PlixOpenResult::kHandshake);
        } else {
            EXPECT_EQ(r, c.expected);
        }
        if (r != PlixOpenResult::kOk) {
            EXPECT_FALSE(conn.is_open());
        }
    }
    AliceCredentials bad_cipher;
    PlixCredentials creds = bad_cipher.get();
    creds.cipher_list = "NO-SUCH-CIPHER";
    PlixConnection conn;
    EXPECT_EQ(conn.open(at("127.0.0.1").c_str(), creds), PlixOpenResult::kCipherList);
    EXPECT_EQ(conn.open("127.0.0.1:1", alice_.get()), PlixOpenResult::kTcpConnect);
    EXPECT_EQ(conn.open("127.0.0.1", alice_.get()), PlixOpenResult::kAddress);
}

}  // namespace
