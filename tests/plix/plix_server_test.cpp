// The PLIX service of a real server process (brixd with two I2C slots) over TLS 1.2.
// users.txt names SEID 1006 first, so it leads the SEID table and every LIST.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net.h"
#include "tests/core/core_fixture.h"
#include "tests/relay/tls_client.h"
#include "tests/support/process.h"
#include "tests/support/tls_client.h"

using brix::test::Process;
using brix::test::TempDir;
using brix::test::TlsClient;

namespace {

std::string g_pki;

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A client certificate signed by the test root whose subject holds exactly these CN
// entries, byte for byte (a C string could not carry an embedded NUL); written as
// <name>.pem and <name>key.pem (unencrypted) in the PKI folder.
bool make_client_cert(const std::string& name, const std::vector<std::string>& cns) {
    FILE* f = std::fopen((g_pki + "root.pem").c_str(), "r");
    X509* root = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    f = std::fopen((g_pki + "rootkey.pem").c_str(), "r");
    EVP_PKEY* root_key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = root && root_key && key && cert;
    if (ok) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(now_ms() & 0x7FFFFFFF));
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* subject = X509_get_subject_name(cert);
        for (const std::string& cn : cns)
            ok = ok && X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_ASC,
                                                  reinterpret_cast<const unsigned char*>(cn.data()),
                                                  static_cast<int>(cn.size()), -1, 0) == 1;
        ok = ok && X509_set_issuer_name(cert, X509_get_subject_name(root)) == 1 && X509_set_pubkey(cert, key) == 1 &&
             X509_sign(cert, root_key, EVP_sha256()) > 0;
    }
    if (ok) {
        f = std::fopen((g_pki + name + ".pem").c_str(), "w");
        ok = f && PEM_write_X509(f, cert) == 1;
        if (f) std::fclose(f);
        f = std::fopen((g_pki + name + "key.pem").c_str(), "w");
        ok = ok && f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (f) std::fclose(f);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(root_key);
    X509_free(root);
    return ok;
}

// The local port of a client's connection, which the server sees as the client's port.
int client_port_of(const TlsClient& c) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A TCP connect to 127.0.0.1:port that does not wait for the server to accept.
int connect_nonblocking(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// The IPv4 address (host order) that some socket listens on at this port, from the
// kernel's table; -1 when none listens there.
long long listening_address(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        unsigned addr = 0, p = 0;
        if (state == "0A" && std::sscanf(local.c_str(), "%8X:%4X", &addr, &p) == 2 && static_cast<int>(p) == port)
            return ntohl(addr);
    }
    return -1;
}

// A TCP connection to the relay on 127.0.0.1:port from the loopback address `from`;
// every receive gives up after 5 s. -1 on failure.
int relay_connect(int port, const char* from = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends a ClientHello that asks for server_name.
bool send_hello(int fd, const std::string& server_name) {
    brix::test::ClientOptions o;
    o.server_name = server_name;
    brix::test::Bytes hello = brix::test::client_hello(o);
    return send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
}

// True when the server closes the connection (rather than the receive timing out).
bool closed_by_server(int fd) {
    char b;
    return recv(fd, &b, 1, 0) == 0;
}

// The session logs of both kinds in the folder, by name.
std::set<std::string> session_logs(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n.find("_log_") != std::string::npos) out.insert(n);
    }
    if (d) closedir(d);
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

class PlixServer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_pki.empty()) g_pki = brix::test::make_test_pki();
    }

    // Starts brixd with the extra settings; launcher (a shell that sets limits) runs it
    // when given. ready is the start of the line that shows the server serving.
    void start(const std::string& extra = "", const std::vector<std::string>& env = {},
               const std::vector<std::string>& launcher = {},
               const std::string& ready = "PLIX server ready on port 127.0.0.1:") {
        launch(extra, env, launcher);
        ASSERT_TRUE(server_->wait_for(ready, 10000)) << server_->output();
    }

    void launch(const std::string& extra, const std::vector<std::string>& env = {},
                const std::vector<std::string>& launcher = {}) {
        ASSERT_FALSE(g_pki.empty());
        port_ = brix::test::free_port();
        dir_.write("config.txt",
                   "is_external_grid no\ni2c_max_devices 2\ni2c_first_adr 5\nenable_tls_se no\n"
                   "server_port 127.0.0.1:" +
                       std::to_string(port_) + "\nca_file " + g_pki + "root.pem\ncert_file " + g_pki +
                       "server.pem\nkey_file " + g_pki + "serverkey.pem\ntrace_dir " + dir_.path() + "\n" + extra);
        dir_.write("users.txt", "alice all\nbob 1 1006\n");
        std::vector<std::string> argv = launcher;
        argv.push_back(BRIXD);
        argv.push_back(dir_.path());
        std::vector<std::string> environment = env;
        environment.push_back(brix::test::kNoPcscd);
        server_ = std::make_unique<Process>(argv, dir_.path(), environment);
    }

    // A relay connection whose ClientHello asks for server_name and that closes at once;
    // returns once its session (sid) has ended.
    void relay_hello_and_go(int relay_port, const std::string& server_name, int sid) {
        int fd = relay_connect(relay_port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(send_hello(fd, server_name));
        close(fd);
        ASSERT_TRUE(server_->wait_for("Sorvane session #" + std::to_string(sid) + " (sid) closed", 5000))
            << server_->output();
    }

    // A PLIX session of alice that echoes word once; returns once it (sid) has ended.
    void echo_session(int sid, const std::string& word) {
        auto c = connect("alice");
        ASSERT_TRUE(c->send("BEGIN\r\nECHO " + word + "\r\nEND\r\n"));
        EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+009 001 " + word + "\r\nEND\r\n");
        c.reset();
        ASSERT_TRUE(server_->wait_for("PLIX session #" + std::to_string(sid) + " (sid) closed", 5000))
            << server_->output();
    }

    std::unique_ptr<TlsClient> connect(const std::string& who) {
        auto c = std::make_unique<TlsClient>();
        std::string err;
        EXPECT_TRUE(c->connect(port_, g_pki + "root.pem", g_pki + who + ".pem", g_pki + who + "key.pem", &err)) << err;
        return c;
    }

    void TearDown() override {
        if (server_) {
            server_->signal(SIGTERM);
            server_->wait_exit(5000);
        }
    }

    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> server_;
};

TEST_F(PlixServer, ScriptsOverTls) {
    start();
    auto c = connect("alice");
    ASSERT_TRUE(c->send("BEGIN first\r\nGET-VERSION APPEND\r\nLIST\r\nEND\r\n"));
    EXPECT_EQ(c->read_reply(5000), "BEGIN first\r\n+002 001 0.3\r\n+004 002 1006 1005 0 1 999 \r\nEND\r\n");
    ASSERT_TRUE(c->send("BEGIN\r\nPOWERON 1005 APPEND\r\nAPDU 1005 00A4040000\r\nEND\r\n"));
    EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+008 001 SEID 1005 has been powered on\r\n+006 002 9000\r\nEND\r\n");
    // A line split over two records is put together.
    ASSERT_TRUE(c->send("BEGIN\r\nEC"));
    usleep(200000);
    ASSERT_TRUE(c->send("HO split\r\nEND\r\n"));
    EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+009 001 split\r\nEND\r\n");
    // Two records in one segment: both scripts are answered.
    ASSERT_TRUE(c->send_records_together("BEGIN a\r\nECHO 1\r\nEND\r\n", "BEGIN b\r\nECHO 2\r\nEND\r\n"));
    EXPECT_EQ(c->read_reply(5000), "BEGIN a\r\n+009 001 1\r\nEND\r\n");
    EXPECT_EQ(c->read_reply(5000), "BEGIN b\r\n+009 001 2\r\nEND\r\n");
    // After XEND the reply still arrives whole, then the session ends and powers off.
    ASSERT_TRUE(c->send("BEGIN\r\nPOWERON 1006 APPEND\r\nXEND\r\nEND\r\n"));
    EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+008 001 SEID 1006 has been powered on\r\n+012 002 XEND\r\nEND\r\n");
    EXPECT_TRUE(c->closed_by_peer(5000));
    ASSERT_TRUE(server_->wait_for("secure elements has been powered off", 5000));
    EXPECT_TRUE(server_->wait_for("End of session (sid=1), 2 secure elements has been powered off\n", 3000))
        << server_->output();
    ASSERT_TRUE(server_->wait_for("PLIX session #1 (sid) closed (total #sessions 0)\n", 5000));

    std::string log = dir_.read("plix_log_1.txt");
    int day, month, year, hour, minute, second, port, client_port = 0, end = 0;
    std::sscanf(log.c_str(),
                "(%2d/%2d/%4d %2d:%2d:%2d) Client (127.0.0.1:%d) CN=alice is connected (uid=0, sid=1) from "
                "127.0.0.1:%d%n",
                &day, &month, &year, &hour, &minute, &second, &port, &client_port, &end);
    EXPECT_TRUE(end > 0 && log.compare(static_cast<size_t>(end), 2, "\r\n") == 0 && log[3] == '/' && log[11] == ' ')
        << log;
    // The server's own end, then the client's: the port the client connected from.
    EXPECT_EQ(port, port_);
    EXPECT_EQ(client_port, client_port_of(*c));
    EXPECT_TRUE(server_->wait_for(
        "CN=alice is connected (uid=0, sid=1) from 127.0.0.1:" + std::to_string(client_port) + "...\n", 1000))
        << server_->output();
    EXPECT_NE(log.find("BEGIN first\r\nGET-VERSION APPEND\r\n"), std::string::npos);
    EXPECT_NE(log.find("+004 002 1006 1005 0 1 999 \r\nEND\r\n"), std::string::npos);
    EXPECT_NE(log.find("End of session (sid=1), 2 secure elements has been powered off\r\n"), std::string::npos);
}

// Text that a peer chose reaches the console and the session log with its control
// characters shown as \xNN: a CN cannot start a line of its own (a forged session
// line) or colour the console, nor a script's ECHO or a SEN write an escape sequence
// (ESC, or CSI as the C1 control U+009B) into the log or onto the console.
TEST_F(PlixServer, PeerTextCannotForgeLinesOrControlTheTerminal) {
    start("plix_verbose yes\n");
    const std::string cn_shown = "CN=mallory\\x0D\\x0APLIX session #999 (sid) opened\\x1B[31m\\xC2\\x9Bx";
    auto m = connect("mallory");
    ASSERT_TRUE(
        m->send("BEGIN\r\nECHO a\x1b]0;owned\x07"
                "b\xc2\x9b"
                "c\x9b"
                "d\\x\r\nEND\r\n"));
    EXPECT_EQ(m->read_reply(5000),
              "BEGIN \r\n+009 001 a\x1b]0;owned\x07"
              "b\xc2\x9b"
              "c\x9b"
              "d\\x\r\nEND\r\n");
    m.reset();
    auto a = connect("alice");
    ASSERT_TRUE(a->send("BEGIN\r\nSEN 1005 x\x1b[2Jy\r\nEND\r\n"));
    EXPECT_EQ(a->read_reply(5000), "BEGIN \r\n+010 001 SEN= x\x1b[2Jy AID= default\r\nEND\r\n");
    a.reset();
    ASSERT_TRUE(server_->wait_for("PLIX session #2 (sid) closed", 5000)) << server_->output();

    const std::string out = server_->output();
    EXPECT_NE(out.find(cn_shown + " is connected (uid=-1, sid=1) from 127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find("ECHO a\\x1B]0;owned\\x07b\\xC2\\x9Bc\\x9Bd\\x5Cx\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("+009 001 a\\x1B]0;owned\\x07b\\xC2\\x9Bc\\x9Bd\\x5Cx\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SEN= x\\x1B[2Jy, AID= , for reader# "), std::string::npos) << out;
    EXPECT_EQ(out.find("\nPLIX session #999"), std::string::npos) << out;
    for (const char* control : {"\x1b", "\x07", "\x9b"}) EXPECT_EQ(out.find(control), std::string::npos) << out;

    const std::string log = dir_.read("plix_log_1.txt");
    EXPECT_NE(log.find(cn_shown + " is connected (uid=-1, sid=1) from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("ECHO a\\x1B]0;owned\\x07b\\xC2\\x9Bc\\x9Bd\\x5Cx\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nPLIX session #999"), std::string::npos) << log;
    for (const char* control : {"\x1b", "\x07", "\x9b"}) EXPECT_EQ(log.find(control), std::string::npos) << log;
}

TEST_F(PlixServer, IdleSessionsKeepWhatIsHalfReceived) {
    start();
    auto c = connect("alice");
    // Each pause is an idle second, after which the session gives back the room it
    // takes for scripts: never a line or a record that has only partly arrived.
    ASSERT_TRUE(c->send("BEGIN\r\nEC"));
    usleep(1500000);
    ASSERT_TRUE(c->send("HO kept\r\nEND\r\n"));
    EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+009 001 kept\r\nEND\r\n");
    ASSERT_TRUE(c->send_split_record("BEGIN\r\nECHO whole\r\nEND\r\n", 1500));
    EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+009 001 whole\r\nEND\r\n");
    usleep(1500000);
    ASSERT_TRUE(c->send("BEGIN\r\nPOWERON 1005 APPEND\r\nAPDU 1005 00A4040000\r\nEND\r\n"));
    EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+008 001 SEID 1005 has been powered on\r\n+006 002 9000\r\nEND\r\n");
}

TEST_F(PlixServer, UnlistedUserAndFatalLines) {
    start();
    auto c = connect("nobody");
    ASSERT_TRUE(c->send("BEGIN\r\nECHO hi APPEND\r\nPOWERON 1005\r\n"));
    EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n-408 002 POWERON invalid SEID (1005)\r\nEND\r\n");
    ASSERT_TRUE(c->send("ECHO skipped\r\nEND\r\nBEGIN\r\nGET-VERSION\r\nEND\r\n"));
    EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+002 001 0.3\r\nEND\r\n");
    EXPECT_TRUE(server_->wait_for("CN=nobody is connected (uid=-1, sid=1)", 3000));
    // A blank line ends the session.
    ASSERT_TRUE(c->send("\r\n"));
    EXPECT_TRUE(c->closed_by_peer(5000));

    auto d = connect("bob");
    ASSERT_TRUE(d->send("begin\r\n"));
    EXPECT_EQ(d->read_reply(5000), "BEGIN\r\n-300 000 Invalid command line (begin), waiting for BEGIN\r\nEND\r\n");
    EXPECT_TRUE(d->closed_by_peer(5000));
}

TEST_F(PlixServer, CertificatesThatDoNotChainAreRefused) {
    // The rogue CA is in the system trust store that OpenSSL would use by default, and
    // under its hash name in the server's working folder, but not in ca_file: it
    // vouches for nobody.
    FILE* f = std::fopen((g_pki + "rogue.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* rogue_ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(rogue_ca, nullptr);
    char hashed[16];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(rogue_ca));
    X509_free(rogue_ca);
    std::ifstream pem(g_pki + "rogue.pem");
    std::stringstream text;
    text << pem.rdbuf();
    dir_.write(hashed, text.str());
    start("", {"SSL_CERT_FILE=" + g_pki + "rogue.pem", "SSL_CERT_DIR=" + g_pki});
    TlsClient none, rogue;
    std::string err;
    // Without a certificate, or with one from an unknown CA, the handshake fails.
    EXPECT_FALSE(none.connect(port_, g_pki + "root.pem", "", "", &err) && none.send("BEGIN\r\nEND\r\n") &&
                 !none.read_reply(3000).empty());
    EXPECT_FALSE(
        rogue.connect(port_, g_pki + "root.pem", g_pki + "rogue-alice.pem", g_pki + "rogue-alicekey.pem", &err) &&
        rogue.send("BEGIN\r\nEND\r\n") && !rogue.read_reply(3000).empty());
    ASSERT_TRUE(server_->wait_for("  err ", 5000)) << server_->output();
    // Each refusal names the client by the address and port it connected from.
    const std::string rogue_client = "127.0.0.1:" + std::to_string(client_port_of(rogue));
    EXPECT_NE(server_->output().find("-Error with certificate at depth: 0 (client " + rogue_client + ")\n"),
              std::string::npos)
        << server_->output();
    EXPECT_NE(server_->output().find("  issuer   = /CN=Rogue Root\n"), std::string::npos) << server_->output();
    for (const TlsClient* refused : {&none, &rogue})
        EXPECT_TRUE(
            server_->wait_for("SSL server_thread, error accepting SSL connection (wrong certificate ...) from "
                              "127.0.0.1:" +
                                  std::to_string(client_port_of(*refused)) + "\n",
                              3000))
            << server_->output();
    // Both refused sessions used up a sid.
    auto c = connect("alice");
    ASSERT_TRUE(c->send("BEGIN\r\nEND\r\n"));
    c->read_reply(5000);
    EXPECT_TRUE(server_->wait_for("PLIX session #3 (sid) opened", 3000)) << server_->output();
}

// With crl_file every certificate of a chain is checked against it: carol, under an
// intermediate CA that the root revoked, is refused though no CRL lists her own
// certificate; under the same intermediate unrevoked she is served, and alice, under
// the root, is served either way.
TEST_F(PlixServer, ARevokedIntermediateCaRevokesItsClients) {
    const struct {
        const char* crl_file;
        bool carol_served;
    } cases[] = {{"chain.crl", true}, {"chain-revokes-inter.crl", false}};
    auto served = [&](const char* who) {
        TlsClient c;
        std::string err;
        return c.connect(port_, g_pki + "root.pem", g_pki + who + ".pem", g_pki + who + "key.pem", &err) &&
               c.send("BEGIN\r\nECHO in\r\nEND\r\n") && c.read_reply(5000) == "BEGIN \r\n+009 001 in\r\nEND\r\n";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crl_file);
        start(std::string("crl_file ") + g_pki + c.crl_file + "\n");
        EXPECT_TRUE(served("alice")) << server_->output();
        EXPECT_EQ(served("carol"), c.carol_served) << server_->output();
        if (!c.carol_served) {
            EXPECT_TRUE(server_->wait_for("  err 23:certificate revoked\n", 5000)) << server_->output();
            EXPECT_NE(server_->output().find("-Error with certificate at depth: 1 "), std::string::npos);
            EXPECT_NE(server_->output().find("  subject  = /CN=Test Intermediate\n"), std::string::npos);
        }
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait_exit(5000), 0);
        server_.reset();
    }
}

// Threads of process pid now.
int thread_count(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) return -1;
    int count = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

TEST_F(PlixServer, IdleSessionsWaitWithoutThreadsAndAnswerWhenSpokenTo) {
    start();
    const int before = thread_count(server_->pid());
    ASSERT_GT(before, 0);
    // Two sessions hold a card each (1005, 1006), four only talk.
    std::vector<std::unique_ptr<TlsClient>> sessions;
    for (int i = 0; i < 6; ++i) {
        sessions.push_back(connect("alice"));
        if (i < 2) {
            const std::string seid = std::to_string(1005 + i);
            ASSERT_TRUE(sessions.back()->send("BEGIN\r\nPOWERON " + seid + "\r\nEND\r\n"));
            EXPECT_EQ(sessions.back()->read_reply(5000),
                      "BEGIN \r\n+008 001 SEID " + seid + " has been powered on\r\nEND\r\n");
        } else {
            ASSERT_TRUE(sessions.back()->send("BEGIN\r\nECHO hello\r\nEND\r\n"));
            EXPECT_EQ(sessions.back()->read_reply(5000), "BEGIN \r\n+009 001 hello\r\nEND\r\n");
        }
    }
    // Idle for more than a second: six sessions, and no thread of theirs left (the
    // service's one waiting thread runs from its start; the reaper of ended threads
    // came with the first session).
    int idle = -1;
    for (int i = 0; i < 50 && idle != before + 1; ++i) {
        usleep(100000);
        idle = thread_count(server_->pid());
    }
    EXPECT_EQ(idle, before + 1);
    // Each goes on where it was: its card still powered, its lines answered.
    for (size_t i = 0; i < sessions.size(); ++i) {
        auto& c = sessions[i];
        if (i < 2) {
            ASSERT_TRUE(c->send("BEGIN\r\nAPDU " + std::to_string(1005 + i) + " 00A4040000\r\nEND\r\n"));
            EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+006 001 9000\r\nEND\r\n");
        } else {
            ASSERT_TRUE(c->send("BEGIN\r\nECHO again\r\nEND\r\n"));
            EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+009 001 again\r\nEND\r\n");
        }
    }
    // A client that leaves while its session waits ends it, and its card is powered off.
    usleep(1500000);
    sessions[1].reset();
    EXPECT_TRUE(server_->wait_for(", 1 secure elements has been powered off\n", 5000)) << server_->output();
    EXPECT_TRUE(server_->wait_for("closed (total #sessions 5)\n", 5000)) << server_->output();
}

TEST_F(PlixServer, IdleSessionsAndSilentClientsEnd) {
    start("server_timeout 1500\n");
    TlsClient silent;
    ASSERT_TRUE(silent.connect_raw(port_));  // never sends a ClientHello
    auto c = connect("alice");
    ASSERT_TRUE(c->send("BEGIN\r\nPOWERON 1005\r\nEND\r\n"));
    c->read_reply(5000);
    EXPECT_TRUE(c->closed_by_peer(6000));
    // Either session may have taken sid 1: the threads draw them in their own order.
    EXPECT_TRUE(server_->wait_for("Timeout (sid=", 3000)) << server_->output();
    EXPECT_TRUE(server_->wait_for(", 1 secure elements has been powered off\n", 3000)) << server_->output();
    // The client that never spoke TLS is let go when its handshake runs out of time.
    EXPECT_TRUE(server_->wait_for("SSL server_thread, error accepting SSL connection", 6000)) << server_->output();
    EXPECT_TRUE(server_->wait_for("closed (total #sessions 0)\n", 6000)) << server_->output();
}

TEST_F(PlixServer, ShutdownWaitsForOpenSessions) {
    start("sorvane_wait_end_time 250\n");
    auto c = connect("alice");
    ASSERT_TRUE(c->send("BEGIN\r\nECHO x\r\nEND\r\n"));
    c->read_reply(5000);
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait_exit(5000), 0);
    EXPECT_NE(server_->output().find("Open_Sessions = 1\n"), std::string::npos) << server_->output();
    server_.reset();
}

TEST_F(PlixServer, ShutdownEndsIdleSessionsAndPowersTheirCardsOff) {
    start("sorvane_wait_end_time 250\n");
    auto c = connect("alice");
    ASSERT_TRUE(c->send("BEGIN\r\nPOWERON 1005\r\nEND\r\n"));
    c->read_reply(5000);
    // Idle long enough to wait without its thread.
    usleep(1500000);
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait_exit(5000), 0);
    EXPECT_NE(server_->output().find("End of session (sid=1), 1 secure elements has been powered off\n"),
              std::string::npos)
        << server_->output();
    EXPECT_NE(server_->output().find("PLIX session #1 (sid) closed (total #sessions 0)\n"), std::string::npos)
        << server_->output();
    server_.reset();
}

TEST_F(PlixServer, HostileClientsEndOnlyTheirOwnSession) {
    start("server_timeout 3000\n");
    // A neighbour that holds a slot while the others misbehave (its lifetime is 3 s).
    auto other = connect("bob");
    ASSERT_TRUE(other->send("BEGIN\r\nPOWERON 1006\r\nEND\r\n"));
    EXPECT_EQ(other->read_reply(5000), "BEGIN \r\n+008 001 SEID 1006 has been powered on\r\nEND\r\n");

    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string tokens41 = "ECHO";
    for (int i = 0; i < 40; ++i) tokens41 += " t";
    std::string garbage;
    for (int i = 0; i < 3000; ++i) garbage.push_back(static_cast<char>((i * 7919) & 0xFF));
    for (const Case& c : std::vector<Case>{
             {"binary garbage", garbage},
             {"17000 bytes without a line feed", std::string(17000, 'A')},
             {"41 tokens", "BEGIN\r\n" + tokens41 + "\r\n"},
             {"empty line", "BEGIN\r\nPOWERON 1005\r\n\r\n"},
         }) {
        auto client = connect("alice");
        ASSERT_TRUE(client->send("BEGIN\r\nPOWERON 1005\r\nEND\r\n")) << c.name;
        EXPECT_NE(client->read_reply(5000).find("+008 001"), std::string::npos) << c.name;
        client->send(c.bytes);
        EXPECT_TRUE(client->closed_by_peer(5000)) << c.name;
    }
    // Half a line and then silence: the session ends at its lifetime, the slot is freed.
    {
        auto c = connect("alice");
        ASSERT_TRUE(c->send("BEGIN\r\nPOWERON 1005\r\nEND\r\nBEGIN\r\nECH"));
        c->read_reply(5000);
        EXPECT_TRUE(c->closed_by_peer(8000));
    }
    // Gone in the middle of a script: the slot it held is powered off.
    {
        auto c = connect("alice");
        ASSERT_TRUE(c->send("BEGIN\r\nPOWERON 1005\r\nEND\r\nBEGIN\r\nECHO x\r\n"));
        c->read_reply(5000);
    }
    ASSERT_TRUE(server_->wait_for("PLIX session #7 (sid) closed", 8000)) << server_->output();
    for (int sid = 2; sid <= 7; ++sid)
        EXPECT_NE(server_->output().find("End of session (sid=" + std::to_string(sid) + "), 1 secure elements"),
                  std::string::npos)
            << sid << server_->output();
    // The server still serves, and SEID 1005 is free again.
    auto next = connect("alice");
    ASSERT_TRUE(next->send("BEGIN\r\nPOWERON 1005\r\nEND\r\n"));
    EXPECT_EQ(next->read_reply(5000), "BEGIN \r\n+008 001 SEID 1005 has been powered on\r\nEND\r\n");
    EXPECT_TRUE(server_->wait_for("End of session (sid=1), 1 secure elements", 5000));
}

TEST_F(PlixServer, AmbiguousCommonNamesAreRefused) {
    start();
    struct Case {
        const char* name;
        std::vector<std::string> cns;
    } cases[] = {
        {"embedded NUL", {std::string("alice\0.evil", 11)}},
        {"two CN entries", {"alice", "evil"}},
        {"two CN entries, the listed one last", {"evil", "alice"}},
    };
    int sid = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(make_client_cert("ambiguous", c.cns));
        ++sid;
        TlsClient client;
        std::string err;
        ASSERT_TRUE(
            client.connect(port_, g_pki + "root.pem", g_pki + "ambiguous.pem", g_pki + "ambiguouskey.pem", &err))
            << err;
        client.send("BEGIN\r\nGET-VERSION\r\nEND\r\n");
        EXPECT_TRUE(client.closed_by_peer(5000));
        std::string closed = "PLIX session #" + std::to_string(sid) + " (sid) closed";
        ASSERT_TRUE(server_->wait_for(closed, 5000)) << server_->output();
    }
    EXPECT_EQ(server_->output().find("is connected"), std::string::npos) << server_->output();
    size_t refusals = 0;
    for (size_t at = 0; (at = server_->output().find("Certificate Format Error\n", at)) != std::string::npos; ++at)
        ++refusals;
    EXPECT_EQ(refusals, 3u) << server_->output();
}

TEST_F(PlixServer, LifetimeHoldsForAClientThatKeepsTalking) {
    start("server_timeout 1500\n");
    // One byte every 400 ms: the session is never idle for a whole second.
    struct Case {
        const char* what;
        bool inside_one_record;
    } cases[] = {{"one-byte records", false}, {"one record, byte by byte", true}};
    int sid = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = connect("alice");
        ++sid;
        long long t0 = now_ms();
        bool closed = false;
        // An application data record header announcing 16000 bytes, then its body.
        const unsigned char header[] = {0x17, 0x03, 0x03, 0x3E, 0x80};
        for (int i = 0; i < 20 && !closed; ++i) {
            if (!k.inside_one_record)
                c->send("x");
            else if (send(c->fd(), i < 5 ? &header[i] : header, 1, MSG_NOSIGNAL) != 1)
                break;
            closed = c->closed_by_peer(400);
        }
        EXPECT_TRUE(closed);
        EXPECT_LT(now_ms() - t0, 4000);
        EXPECT_TRUE(server_->wait_for("Timeout (sid=" + std::to_string(sid) + ")\n", 3000)) << server_->output();
    }
}

TEST_F(PlixServer, HandshakesAreBoundedInTimeAndNumber) {
    start("handshake_timeout 1500\nmax_handshakes 1\n");
    TlsClient silent;
    long long t0 = now_ms();
    ASSERT_TRUE(silent.connect_raw(port_));  // never sends a ClientHello
    usleep(300000);
    // The only handshake place is taken: the real client waits in the backlog until the
    // silent one is dropped at the handshake limit (not at the 10-minute lifetime).
    auto c = connect("alice");
    long long served_after = now_ms() - t0;
    EXPECT_GE(served_after, 1200);
    EXPECT_LT(served_after, 4000);
    EXPECT_TRUE(silent.closed_by_peer(3000));
    EXPECT_LT(now_ms() - t0, 4000);
    ASSERT_TRUE(c->send("BEGIN\r\nECHO still\r\nEND\r\n"));
    EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+009 001 still\r\nEND\r\n");
    EXPECT_TRUE(server_->wait_for("SSL server_thread, error accepting SSL connection", 3000)) << server_->output();
}

TEST_F(PlixServer, DescriptorShortagePausesBothListeners) {
    int relay_port = brix::test::free_port();
    // 48 descriptors: the idle connects below use up what is left after the start.
    start("enable_tls_se yes\nserver_port2 127.0.0.1:" + std::to_string(relay_port) +
              "\nhandshake_timeout 60000\ndouble_wait_time 0\nmax_handshakes_per_address 0\n",
          {}, {"/bin/sh", "-c", "ulimit -n 48 && exec \"$@\"", "sh"});
    ASSERT_TRUE(server_->wait_for("Sorvane server ready on port 127.0.0.1:", 5000)) << server_->output();
    std::vector<int> idle;
    // Spaced out so that none is lost to a full backlog and retried later by the kernel.
    for (int i = 0; i < 46; ++i) {
        idle.push_back(connect_nonblocking(port_));
        usleep(30000);
    }
    ASSERT_TRUE(server_->wait_for("cannot accept now (error=24)", 5000)) << server_->output();
    int relay_client = connect_nonblocking(relay_port);
    ASSERT_TRUE(server_->wait_for("Sorvane Server cannot accept now (error=24)", 5000)) << server_->output();
    EXPECT_TRUE(server_->running());
    for (int fd : idle) close(fd);

    // Descriptors come back as the idle connections end: both listeners serve again.
    auto c = connect("alice");
    ASSERT_TRUE(c->send("BEGIN\r\nECHO back\r\nEND\r\n"));
    EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+009 001 back\r\nEND\r\n");
    EXPECT_TRUE(server_->wait_for("Sorvane session #", 5000)) << server_->output();
    close(relay_client);
    EXPECT_EQ(server_->output().find("unable to accept client"), std::string::npos) << server_->output();
    EXPECT_EQ(server_->output().find("End of"), std::string::npos) << server_->output();
}

TEST_F(PlixServer, ListenerAddressesMeanWhatTheySay) {
    struct Case {
        const char* what;
        std::string key;      // server_port or server_port2
        std::string address;  // P stands for a free port
        bool serves;          // else refused with exit status 1
    } cases[] = {
        {"host name", "server_port", "localhost:P", true},
        {"relay host name", "server_port2", "localhost:P", true},
        {"port above 65535", "server_port", "127.0.0.1:70000", false},
        {"relay port above 65535", "server_port2", "127.0.0.1:70000", false},
        {"port 0", "server_port", "127.0.0.1:0", false},
        {"port not a number", "server_port", "127.0.0.1:http", false},
        {"relay port not a number", "server_port2", "127.0.0.1:8x", false},
        {"empty port", "server_port", "127.0.0.1:", false},
        {"IPv4 address cut short", "server_port", "127.1.1:P", false},
        {"IPv4 address out of range", "server_port2", "300.0.0.1:P", false},
        {"unknown host", "server_port", "nosuchhost.invalid:P", false},
        {"IPv6 address without its closing bracket", "server_port", "[::1:P", false},
        {"IPv6 address not valid", "server_port2", "[::1::2]:P", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int port = brix::test::free_port();
        std::string address = c.address;
        size_t p = address.find(":P");
        if (p != std::string::npos) address.replace(p + 1, 1, std::to_string(port));
        bool relay = c.key == "server_port2";
        std::string extra = relay ? "enable_plix no\nenable_tls_se yes\n" : "";
        extra += c.key + " " + address + "\n";
        launch(extra);
        if (c.serves) {
            std::string ready = relay ? "Sorvane server ready on port " : "PLIX server ready on port ";
            ASSERT_TRUE(server_->wait_for(ready + address + " ", 10000)) << server_->output();
            // Bound to loopback only, never to every interface.
            EXPECT_EQ(listening_address(port), static_cast<long long>(INADDR_LOOPBACK)) << server_->output();
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->wait_exit(5000), 0);
        } else {
            EXPECT_EQ(server_->wait_exit(5000), 1) << server_->output();
            EXPECT_NE(server_->output().find("Unable to bind: " + c.key + " " + address + ": "), std::string::npos)
                << server_->output();
        }
        server_.reset();
    }
}

// A socket that cannot be created, or a bound socket that cannot listen, ends the
// server with status 1 and the step's own message, for each listener.
TEST_F(PlixServer, ListenerFailuresNameTheirStep) {
    struct Case {
        const char* refused;  // the call the kernel refuses
        bool relay;
        std::string said;
    } cases[] = {
        {"socket", false, "Unable to create socket: server_port "},
        {"listen", false, "PLIX Server Unable to listen: server_port "},
        {"socket", true, "Unable to create socket: server_port2 "},
        {"listen", true, "Sorvane Server Unable to listen: server_port2 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        std::string extra;
        if (c.relay)
            extra =
                "enable_plix no\nenable_tls_se yes\nserver_port2 127.0.0.1:" + std::to_string(brix::test::free_port()) +
                "\n";
        launch(extra, {}, {REFUSE_SYSCALL, c.refused});
        EXPECT_EQ(server_->wait_exit(5000), 1) << server_->output();
        EXPECT_NE(server_->output().find(c.said), std::string::npos) << server_->output();
        EXPECT_EQ(server_->output().find("Unable to bind"), std::string::npos) << server_->output();
        server_.reset();
    }
}

// Whether a TCP connection to the loopback address of that family is accepted.
bool accepts(int family, int port) {
    brix::UniqueFd fd(socket(family, SOCK_STREAM, 0));
    sockaddr_storage s{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    }
    return connect(fd.get(), reinterpret_cast<sockaddr*>(&s), len) == 0;
}

// Both services on IPv6: "[::1]" serves IPv6 clients, and "[::]" takes IPv4 clients
// only when the operator asks for both families.
TEST_F(PlixServer, Ipv6Listeners) {
    const int port = brix::test::free_port(), relay_port = brix::test::free_port();
    launch("server_port [::1]:" + std::to_string(port) +
           "\nenable_tls_se yes\nserver_port2 [::1]:" + std::to_string(relay_port) + "\nplix_verbose yes\n");
    ASSERT_TRUE(server_->wait_for("PLIX server ready on port [::1]:" + std::to_string(port) + " ", 10000))
        << server_->output();
    ASSERT_TRUE(server_->wait_for("Sorvane server ready on port [::1]:" + std::to_string(relay_port) + " ", 10000));
    {
        TlsClient c;
        c.use_ipv6();
        std::string err;
        ASSERT_TRUE(c.connect(port, g_pki + "root.pem", g_pki + "alice.pem", g_pki + "alicekey.pem", &err)) << err;
        ASSERT_TRUE(c.send("BEGIN\r\nPOWERON 1006 APPEND\r\nAPDU 1006 00A4040000\r\nQUIT\r\nEND\r\n"));
        EXPECT_EQ(c.read_reply(5000), "BEGIN \r\n+008 001 SEID 1006 has been powered on\r\n+012 003 QUIT\r\nEND\r\n");
        EXPECT_TRUE(c.closed_by_peer(5000));
    }
    EXPECT_TRUE(server_->wait_for("Client ([::1]:", 3000)) << server_->output();
    EXPECT_FALSE(accepts(AF_INET, port));
    EXPECT_FALSE(accepts(AF_INET, relay_port));
    EXPECT_TRUE(accepts(AF_INET6, relay_port));
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait_exit(5000), 0);

    for (bool dual : {false, true}) {
        SCOPED_TRACE(dual ? "both families" : "IPv6 only");
        const int any_port = brix::test::free_port();
        launch("server_port [::]:" + std::to_string(any_port) + (dual ? "\nipv6_dual_stack yes\n" : "\n"));
        ASSERT_TRUE(server_->wait_for("PLIX server ready on port [::]:", 10000)) << server_->output();
        EXPECT_TRUE(accepts(AF_INET6, any_port));
        EXPECT_EQ(accepts(AF_INET, any_port), dual);
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait_exit(5000), 0);
    }
}

TEST_F(PlixServer, ServerWithoutTlsContextExitsWithFailure) {
    int relay_port = brix::test::free_port();
    launch("cert_file " + dir_.path() +
           "missing.pem\nenable_tls_se yes\nserver_port2 127.0.0.1:" + std::to_string(relay_port) + "\n");
    EXPECT_EQ(server_->wait_exit(8000), 1) << server_->output();
    // The file tried and why, not a left-over of the optional random seed file.
    EXPECT_NE(server_->output().find("** PLIX server: cannot load cert_file " + dir_.path() +
                                     "missing.pem: No such file or directory\n"),
              std::string::npos)
        << server_->output();
    EXPECT_NE(server_->output().find("PLIX server: no TLS context, the server stops\n"), std::string::npos);
    // The relay that was serving stops in order, without an accept error.
    EXPECT_EQ(server_->output().find("unable to accept client"), std::string::npos) << server_->output();
    server_.reset();
}

// A folder that others may write: a link planted under the name of the next session's
// log must not lead the server (root, in a real deployment) to write the link's target,
// nor may a file already there be taken over. A PLIX session and a relay client without
// credentials both meet such names; each moves on to a new number, said on channel 0
// and in its connect line, and the logs created have mode 0600.
TEST_F(PlixServer, SessionLogsFollowNoLinkAndAreTheOwnersAlone) {
    const std::string d = dir_.path();
    dir_.write("victim", "precious\n");
    // A log of an earlier run: sessions go on from sid 4, and the links wait there.
    dir_.write("plix_log_3.txt", "an earlier run\r\n");
    for (const char* name : {"plix_log_4.txt", "plix_log_5.txt", "sorvane_log_8.txt"})
        ASSERT_EQ(symlink((d + "victim").c_str(), (d + name).c_str()), 0);
    int relay_port = brix::test::free_port();
    start("enable_tls_se yes\nserver_port2 127.0.0.1:" + std::to_string(relay_port) + "\ndouble_wait_time 0\n");
    ASSERT_TRUE(server_->wait_for("Sorvane server ready on port 127.0.0.1:", 5000)) << server_->output();
    // A file readable by all where a later log would be: left as it is.
    dir_.write("plix_log_6.txt", "planted since the start\r\n");
    ASSERT_EQ(chmod((d + "plix_log_6.txt").c_str(), 0644), 0);

    // plix_log_4, 5 and 6 are taken: the log is plix_log_7, and the numbers drawn are
    // no later session's.
    echo_session(4, "private");
    relay_hello_and_go(relay_port, "key005", 8);
    echo_session(10, "next");

    EXPECT_EQ(dir_.read("victim"), "precious\n");
    EXPECT_EQ(dir_.read("plix_log_6.txt"), "planted since the start\r\n");
    for (const std::string& line :
         {"** session log " + d + "plix_log_4.txt is taken (a symbolic link): session 4 logs to " + d +
              "plix_log_7.txt\n",
          "** session log " + d + "sorvane_log_8.txt is taken (a symbolic link): session 8 logs to " + d +
              "sorvane_log_9.txt\n"})
        EXPECT_EQ(count_of(server_->output(), line), 1u) << line << server_->output();
    EXPECT_TRUE(server_->wait_for("CN=alice is connected (uid=0, sid=4, log=7) from 127.0.0.1:", 1000))
        << server_->output();
    for (const char* name : {"plix_log_7.txt", "sorvane_log_9.txt", "plix_log_10.txt"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(lstat((d + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_NE(dir_.read("plix_log_7.txt").find("CN=alice is connected (uid=0, sid=4, log=7) from "), std::string::npos);
    EXPECT_NE(dir_.read("plix_log_7.txt").find("ECHO private\r\n"), std::string::npos);
    EXPECT_NE(dir_.read("sorvane_log_9.txt").find(" is connected (sid=8, log=9) from "), std::string::npos);
    EXPECT_NE(dir_.read("plix_log_10.txt").find("(uid=0, sid=10) from "), std::string::npos);
    EXPECT_EQ(dir_.read("plix_log_3.txt"), "an earlier run\r\n");
}

// trace_dir in a shared sticky folder, where another local user has made the names of
// the next logs first: each session's log moves on to a free number, and a session
// that finds kLogNameTries names taken runs without a log (later ones start past them).
TEST_F(PlixServer, LogNamesTakenInASharedFolderAreSkipped) {
    const std::string d = dir_.path();
    ASSERT_EQ(chmod(d.c_str(), 01777), 0);
    const int taken = 1100;
    for (int n = 1; n <= taken; ++n) {
        const std::string path = d + "plix_log_" + std::to_string(n) + ".txt";
        // Another user's file where the test can make one (root), else a dangling link:
        // neither is a log of the server's, so neither moves the first sid.
        if (geteuid() != 0) {
            ASSERT_EQ(symlink("/nonexistent", path.c_str()), 0) << path;
            continue;
        }
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        close(fd);
    }
    start();
    echo_session(1, "first");
    EXPECT_TRUE(server_->wait_for("** session log " + d + "plix_log_1.txt is taken (" +
                                      (geteuid() == 0 ? "another user's file" : "a symbolic link") +
                                      "), and 999 names after it: session 1 runs without a log\n",
                                  1000))
        << server_->output();
    // The first session used up the numbers up to 1000.
    echo_session(1001, "second");
    echo_session(taken + 2, "third");
    EXPECT_NE(dir_.read("plix_log_" + std::to_string(taken + 1) + ".txt")
                  .find("CN=alice is connected (uid=0, sid=1001, log=1101) from "),
              std::string::npos);
    EXPECT_NE(dir_.read("plix_log_1101.txt").find("ECHO second\r\n"), std::string::npos);
    EXPECT_NE(dir_.read("plix_log_1102.txt").find("(uid=0, sid=1102) from "), std::string::npos);
    if (geteuid() == 0) {
        for (int n : {1, 1000, 1100}) EXPECT_EQ(dir_.read("plix_log_" + std::to_string(n) + ".txt"), "") << n;
    }
    chmod(d.c_str(), 0700);
}

// A warning at start when other users may write trace_dir's folder and no sticky bit
// keeps them from replacing what is there; once, though both services use the logs.
TEST_F(PlixServer, TraceDirThatOthersMayWriteIsWarnedOnce) {
    const char kWarning[] = "** trace_dir ";
    struct Case {
        mode_t mode;
        size_t warnings;
    } cases[] = {{0700, 0}, {0777, 1}, {0770, 1}, {01777, 0}};
    int sid = 0;  // each start goes on after the log of the one before
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        ASSERT_EQ(chmod(dir_.path().c_str(), k.mode), 0);
        int relay_port = brix::test::free_port();
        start("enable_tls_se yes\nserver_port2 127.0.0.1:" + std::to_string(relay_port) + "\n");
        ASSERT_TRUE(server_->wait_for("Sorvane server ready on port 127.0.0.1:", 5000)) << server_->output();
        echo_session(++sid, "x");
        EXPECT_EQ(count_of(server_->output(), kWarning), k.warnings) << server_->output();
        if (k.warnings > 0) {
            EXPECT_NE(server_->output().find("no sticky bit"), std::string::npos) << server_->output();
        }
        server_->signal(SIGTERM);
        server_->wait_exit(5000);
        server_.reset();
    }
    chmod(dir_.path().c_str(), 0700);
}

// A VERIFY however the line writes it: the PIN is in neither the session log nor the
// console (session echo and reader trace), while header and Lc stay visible.
TEST_F(PlixServer, PinsReachNeitherTheLogNorTheConsole) {
    start("plix_verbose yes\nreader_verbose yes\n");
    auto c = connect("alice");
    ASSERT_TRUE(
        c->send("BEGIN\r\nPOWERON 1005 APPEND\r\nAPDU 1005 00A4040000 APPEND\r\n"
                "APDU 1005 0020008004 A1A2A3A4 APPEND\r\n"
                "APDU\r1005\r0020008004B1B2B3B4 APPEND\r\n"
                "APDU   1005    0024000108c1c2c3c4c5c6c7c8   APPEND\r\n"
                "APDU 1005 002C0001000008D1D2D3D4D5D6D7D8\r\nEND\r\n"));
    EXPECT_EQ(c->read_reply(5000),
              "BEGIN \r\n+008 001 SEID 1005 has been powered on\r\n+006 002 9000\r\n"
              "+006 003 9000\r\n+006 004 9000\r\n+006 005 9000\r\n+006 006 9000\r\nEND\r\n");
    c.reset();
    ASSERT_TRUE(server_->wait_for("PLIX session #1 (sid) closed", 5000)) << server_->output();
    const std::string log = dir_.read("plix_log_1.txt");
    const std::string out = server_->output();
    for (const char* pin : {"A1A2A3A4", "B1B2B3B4", "C1C2C3C4C5C6C7C8", "D1D2D3D4D5D6D7D8"}) {
        SCOPED_TRACE(pin);
        std::string spaced = std::string(pin).substr(0, 2) + " " + std::string(pin).substr(2, 2);
        for (const std::string& where : {log, out}) {
            EXPECT_EQ(lower(where).find(lower(pin).substr(0, 4)), std::string::npos) << where;
            EXPECT_EQ(where.find(spaced), std::string::npos) << where;
        }
    }
    // A lone CR, which would let the rest of the line overwrite its start, shows as \x0D.
    EXPECT_NE(log.find("APDU\\x0D1005\\x0D0020008004******** APPEND\r\n"), std::string::npos) << log;
    EXPECT_NE(out.find("Tx(1): 00 20 00 80 04 ** ** ** ** \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Tx(1): 00 2C 00 01 00 00 08 ** ** ** ** ** ** ** ** \n"), std::string::npos) << out;
}

// Connections that never name a slot leave no file; the logs that sessions do leave
// are bounded by trace_max_files for each service, counting those of earlier runs,
// oldest removed first.
TEST_F(PlixServer, RelayFloodsLeaveNoLogsAndTheBudgetRemovesTheOldest) {
    const std::string d = dir_.path();
    const time_t now = time(nullptr);
    for (int k = 0; k < 5; ++k) {
        std::string name = "plix_log_" + std::to_string(1 + k) + ".txt";
        dir_.write(name, "old\r\n");
        timeval times[2] = {{now - 1000 + 100 * k, 0}, {now - 1000 + 100 * k, 0}};
        ASSERT_EQ(utimes((d + name).c_str(), times), 0);
    }
    dir_.write("notes_log_1.txt", "not ours to count\n");
    dir_.write("plix_log_x.txt", "nor this\n");
    int relay_port = brix::test::free_port();
    start("enable_tls_se yes\nserver_port2 127.0.0.1:" + std::to_string(relay_port) +
          "\ndouble_wait_time 0\ntrace_max_files 3\n");
    ASSERT_TRUE(server_->wait_for("Sorvane server ready on port 127.0.0.1:", 5000)) << server_->output();
    EXPECT_NE(server_->output().find("** trace_dir " + d + ": the 2 oldest session logs removed (trace_max_files 3)\n"),
              std::string::npos)
        << server_->output();
    const std::set<std::string> kept = {"notes_log_1.txt", "plix_log_3.txt", "plix_log_4.txt", "plix_log_5.txt",
                                        "plix_log_x.txt"};
    const int first = 6;  // after the logs of earlier runs
    EXPECT_EQ(session_logs(d), kept);

    // Connect and close, a name that no slot carries, a hello without a name, garbage.
    for (int i = 1; i <= 24; ++i) {
        int fd = relay_connect(relay_port);
        ASSERT_GE(fd, 0);
        bool sent = i % 4 == 1   ? send_hello(fd, "nobody")
                    : i % 4 == 2 ? send_hello(fd, "")
                    : i % 4 == 3 ? send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL) == 18
                                 : true;
        close(fd);
        ASSERT_TRUE(sent) << i;
        ASSERT_TRUE(server_->wait_for("Sorvane session #" + std::to_string(first + i - 1) + " (sid) closed", 5000))
            << server_->output();
    }
    EXPECT_EQ(session_logs(d), kept);

    echo_session(first + 24, "x");
    const std::set<std::string> plix_kept = {"notes_log_1.txt", "plix_log_30.txt", "plix_log_4.txt", "plix_log_5.txt",
                                             "plix_log_x.txt"};
    EXPECT_EQ(session_logs(d), plix_kept);
    // Relay clients, who need no certificate, fill only the relay logs' own budget: the
    // PLIX logs stay, however many come.
    for (int k = 0; k < 8; ++k) relay_hello_and_go(relay_port, "key005", first + 25 + k);
    std::set<std::string> all = plix_kept;
    for (int sid : {first + 30, first + 31, first + 32}) all.insert("sorvane_log_" + std::to_string(sid) + ".txt");
    EXPECT_EQ(session_logs(d), all);
}

// A log whose writes fail (the file size limit here, a full disk in real life) is
// told once on channel 0; the session goes on without it.
TEST_F(PlixServer, ALogThatCannotBeWrittenIsToldOnce) {
    // The server meets the limit itself: the signal the kernel sends with it must not end it.
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's run-time writes a file of its own before main would ignore the
    // signal; there the shell shields it, and the other builds show the server's defence.
    const char* limited = "trap '' XFSZ; ulimit -f 0 && exec \"$@\"";
#else
    const char* limited = "ulimit -f 0 && exec \"$@\"";
#endif
    start("", {}, {"/bin/sh", "-c", limited, "sh"});
    auto c = connect("alice");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c->send("BEGIN\r\nECHO on\r\nEND\r\n"));
        EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+009 001 on\r\nEND\r\n");
    }
    c.reset();
    ASSERT_TRUE(server_->wait_for("PLIX session #1 (sid) closed", 5000)) << server_->output();
    EXPECT_EQ(count_of(server_->output(), "** session log " + dir_.path() + "plix_log_1.txt cannot be written ("), 1u)
        << server_->output();
    EXPECT_NE(server_->output().find("the session goes on without it\n"), std::string::npos);
}

// A CN that users.txt does not list gets few sessions, shared by every such CN; a
// listed user has a limit of its own; places come back however a session ends.
TEST_F(PlixServer, PerUserLimitsHoldAndFreeAgain) {
    ASSERT_TRUE(make_client_cert("stranger", {"stranger"}));
    start("max_sessions_unknown_user 2\nmax_sessions_per_user 2\n");
    auto served = [](TlsClient& c) {
        return c.send("BEGIN\r\nECHO in\r\nEND\r\n") && c.read_reply(5000) == "BEGIN \r\n+009 001 in\r\nEND\r\n";
    };
    // Two unlisted CNs take the places of all unlisted CNs: a third session is closed.
    std::unique_ptr<TlsClient> n1, n2;
    auto fill_unknown_places = [&](const char* third) {
        n1 = connect("nobody");
        n2 = connect("stranger");
        EXPECT_TRUE(served(*n1));
        EXPECT_TRUE(served(*n2));
        EXPECT_TRUE(connect(third)->closed_by_peer(5000));
    };
    fill_unknown_places("nobody");
    EXPECT_TRUE(
        server_->wait_for("PLIX session #3 (sid) closed at once: CN=nobody (uid=-1) has 2 sessions open, the "
                          "limit of max_sessions_unknown_user\n",
                          3000))
        << server_->output();
    // Listed users still come in, each up to its own limit.
    auto a1 = connect("alice");
    auto a2 = connect("alice");
    auto b1 = connect("bob");
    EXPECT_TRUE(served(*a1));
    EXPECT_TRUE(served(*a2));
    EXPECT_TRUE(served(*b1));
    EXPECT_TRUE(connect("alice")->closed_by_peer(5000));
    EXPECT_TRUE(server_->wait_for("CN=alice (uid=0) has 2 sessions open, the limit of max_sessions_per_user\n", 3000))
        << server_->output();
    // Ended by a fatal line and by XEND: both places come back.
    ASSERT_TRUE(n1->send("\r\n"));
    EXPECT_TRUE(n1->closed_by_peer(5000));
    ASSERT_TRUE(n2->send("BEGIN\r\nXEND\r\nEND\r\n"));
    EXPECT_TRUE(n2->closed_by_peer(5000));
    ASSERT_TRUE(server_->wait_for("PLIX session #1 (sid) closed", 5000)) << server_->output();
    ASSERT_TRUE(server_->wait_for("PLIX session #2 (sid) closed", 5000)) << server_->output();
    fill_unknown_places("stranger");
    EXPECT_TRUE(server_->wait_for("CN=stranger (uid=-1) has 2 sessions open", 3000)) << server_->output();
}

// Relay connections per client address: the one over the limit is closed at once,
// another address is not held back, and places come back as connections end.
TEST_F(PlixServer, RelayConnectionsPerAddressAreBoundedAndFreeAgain) {
    int relay_port = brix::test::free_port();
    start("enable_tls_se yes\nserver_port2 127.0.0.1:" + std::to_string(relay_port) +
          "\ndouble_wait_time 0\nserver_cnx_timeout2 30000\nmax_relay_per_address 2\n");
    ASSERT_TRUE(server_->wait_for("Sorvane server ready on port 127.0.0.1:", 5000)) << server_->output();
    int c1 = relay_connect(relay_port);
    int c2 = relay_connect(relay_port);
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    ASSERT_TRUE(server_->wait_for("Sorvane session #2 (sid) opened", 5000)) << server_->output();
    int over = relay_connect(relay_port);
    ASSERT_GE(over, 0);
    EXPECT_TRUE(closed_by_server(over));
    close(over);
    EXPECT_TRUE(
        server_->wait_for("Sorvane connection from 127.0.0.1 closed at once: 2 connections open from that "
                          "address, the limit of max_relay_per_address\n",
                          3000))
        << server_->output();
    int other = relay_connect(relay_port, "127.0.0.2");
    ASSERT_GE(other, 0);
    EXPECT_TRUE(server_->wait_for("Sorvane session #3 (sid) opened", 5000)) << server_->output();
    // One ends as its client goes, one for a name that no slot carries.
    close(c1);
    ASSERT_TRUE(send_hello(c2, "nobody"));
    EXPECT_TRUE(closed_by_server(c2));
    close(c2);
    ASSERT_TRUE(server_->wait_for("Sorvane session #1 (sid) closed", 5000)) << server_->output();
    ASSERT_TRUE(server_->wait_for("Sorvane session #2 (sid) closed", 5000)) << server_->output();
    int again = relay_connect(relay_port);
    ASSERT_GE(again, 0);
    EXPECT_TRUE(server_->wait_for("Sorvane session #4 (sid) opened", 5000)) << server_->output();
    close(again);
    close(other);
    EXPECT_EQ(count_of(server_->output(), "closed at once"), 1u) << server_->output();
}

// A session log holds at most its bound, then one line saying it was cut; the session
// is served on. An unlisted CN (anyone the CA certified) gets the smaller bound.
TEST_F(PlixServer, SessionLogsAreCutAtTheirBound) {
    start("trace_max_bytes 3000\ntrace_max_bytes_unknown_user 600\n");
    struct Case {
        const char* who;
        const char* setting;
        size_t bound;
    } cases[] = {{"alice", "trace_max_bytes", 3000}, {"nobody", "trace_max_bytes_unknown_user", 600}};
    int sid = 0;
    const std::string word(150, 'w');
    for (const Case& k : cases) {
        SCOPED_TRACE(k.who);
        ++sid;
        auto c = connect(k.who);
        for (int i = 0; i < 30; ++i) {
            ASSERT_TRUE(c->send("BEGIN\r\nECHO " + word + "\r\nEND\r\n"));
            ASSERT_EQ(c->read_reply(5000), "BEGIN \r\n+009 001 " + word + "\r\nEND\r\n") << i;
        }
        c.reset();
        const std::string name = "plix_log_" + std::to_string(sid) + ".txt";
        ASSERT_TRUE(server_->wait_for("PLIX session #" + std::to_string(sid) + " (sid) closed", 5000))
            << server_->output();
        const std::string log = dir_.read(name);
        const std::string cut = "\r\n** log cut at " + std::to_string(k.bound) + " bytes (" + k.setting +
                                "): nothing more of this session is written\r\n";
        ASSERT_EQ(log.size(), k.bound + cut.size()) << log;
        EXPECT_EQ(log.substr(k.bound), cut);
        EXPECT_NE(log.find("is connected (uid="), std::string::npos) << log;
        EXPECT_EQ(log.find("End of session"), std::string::npos) << log;
        EXPECT_EQ(
            count_of(server_->output(), "** session log " + dir_.path() + name + " cut at " + std::to_string(k.bound) +
                                            " bytes (" + k.setting + "): the session goes on without it\n"),
            1u)
            << server_->output();
    }
}

// A failed handshake names the client by the address and port it connected from, and
// says what happened: a bare connect and close is no certificate fault.
TEST_F(PlixServer, HandshakeFailuresNameTheClientAndTheReason) {
    start("handshake_timeout 1500\n");
    struct Case {
        const char* what;
        std::string bytes;  // sent before the client closes ("" and wait: stays silent)
        bool waits;
        const char* reason;
    } cases[] = {
        {"bare connect and close", "", false, "(closed before the handshake)"},
        {"half a record header", std::string("\x16\x03\x01", 3), false, "(closed during the handshake)"},
        {"silence", "", true, "(no handshake within 1500 ms)"},
        {"plain HTTP", "GET / HTTP/1.0\r\n\r\n", true, "(no TLS 1.2 handshake: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        int fd = relay_connect(port_);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        const std::string client = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        if (!k.bytes.empty()) {
            ASSERT_EQ(send(fd, k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(k.bytes.size()));
        }
        if (k.waits) {
            EXPECT_TRUE(closed_by_server(fd));
        }
        close(fd);
        ASSERT_TRUE(server_->wait_for(" from " + client + "\n", 5000)) << server_->output();
        const std::string& out = server_->output();
        const size_t at = out.find(" from " + client + "\n");
        const size_t line = out.rfind('\n', at) + 1;
        EXPECT_EQ(out.substr(line, at - line)
                      .rfind(std::string("SSL server_thread, error accepting SSL connection ") + k.reason, 0),
                  0u)
            << out.substr(line, at - line + client.size() + 7);
    }
    EXPECT_EQ(server_->output().find("wrong certificate"), std::string::npos) << server_->output();
}

// One client address holds at most max_handshakes_per_address of the handshake places:
// one more is closed at once, others are served, and the place comes back.
TEST_F(PlixServer, HandshakesPerAddressAreBounded) {
    start("max_handshakes_per_address 2\nhandshake_timeout 60000\n");
    // Silent clients from 127.0.0.2, which never send a ClientHello.
    int s1 = relay_connect(port_, "127.0.0.2");
    int s2 = relay_connect(port_, "127.0.0.2");
    ASSERT_GE(s1, 0);
    ASSERT_GE(s2, 0);
    int over = relay_connect(port_, "127.0.0.2");
    ASSERT_GE(over, 0);
    EXPECT_TRUE(closed_by_server(over));
    close(over);
    EXPECT_TRUE(
        server_->wait_for("PLIX connection from 127.0.0.2 closed at once: 2 connections in their handshake from that "
                          "address, the limit of max_handshakes_per_address (0 more refused since the last such "
                          "line)\n",
                          3000))
        << server_->output();
    // Another address is served meanwhile.
    auto c = connect("alice");
    ASSERT_TRUE(c->send("BEGIN\r\nECHO served\r\nEND\r\n"));
    EXPECT_EQ(c->read_reply(5000), "BEGIN \r\n+009 001 served\r\nEND\r\n");
    // A silent client that goes gives its place back: one more fits, not two.
    close(s1);
    ASSERT_TRUE(server_->wait_for("(closed before the handshake) from 127.0.0.2:", 5000)) << server_->output();
    int s3 = relay_connect(port_, "127.0.0.2");
    int over2 = relay_connect(port_, "127.0.0.2");
    ASSERT_GE(s3, 0);
    ASSERT_GE(over2, 0);
    // Refused only once s2 and s3 hold both places: s3 was let in, and is still open.
    EXPECT_TRUE(closed_by_server(over2));
    close(over2);
    char b;
    EXPECT_EQ(recv(s3, &b, 1, MSG_DONTWAIT), -1);
    close(s2);
    close(s3);
}

// The listen backlog of each listener, as the kernel shows it for a listening socket.
int listen_backlog(int port) {
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char state[32] = "";
    int recv_q = -1, send_q = -1;
    int n = std::fscanf(p, "%31s %d %d", state, &recv_q, &send_q);
    pclose(p);
    return n == 3 ? send_q : -1;
}

// A burst of clients waits in the backlog instead of being refused by the kernel: each
// listener asks for SOMAXCONN (which the system may lower).
TEST_F(PlixServer, ListenBacklogsTakeBursts) {
    if (system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss (iproute2) is not installed";
    const int relay_port = brix::test::free_port();
    const int status_port = brix::test::free_port();
    start("enable_tls_se yes\nserver_port2 127.0.0.1:" + std::to_string(relay_port) +
          "\nstatus_port 127.0.0.1:" + std::to_string(status_port) + "\n");
    ASSERT_TRUE(server_->wait_for("Sorvane server ready on port 127.0.0.1:", 5000)) << server_->output();
    ASSERT_TRUE(server_->wait_for("Status listener ready on 127.0.0.1:", 5000)) << server_->output();
    int system_max = SOMAXCONN;
    std::ifstream("/proc/sys/net/core/somaxconn") >> system_max;
    const int expected = std::min(SOMAXCONN, system_max);
    for (int port : {port_, relay_port, status_port}) EXPECT_EQ(listen_backlog(port), expected) << port;
}

}  // namespace
