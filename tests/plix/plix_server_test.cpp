// The PLIX service of a real server process (brixd with two I2C slots) over TLS 1.2.
// users.txt names SEID 1006 first, so it leads the SEID table and every LIST.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "tests/core/core_fixture.h"
#include "tests/core/process.h"
#include "tests/support/tls_client.h"

using brix::test::TlsClient;
using brix_test::Process;
using brix_test::TempDir;

namespace {

std::string g_pki;

class PlixServer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_pki.empty()) g_pki = brix::test::make_test_pki();
    }

    void start(const std::string& extra = "") {
        ASSERT_FALSE(g_pki.empty());
        port_ = brix::test::free_port();
        dir_.write("config.txt", "is_external_grid no\ni2c_max_devices 2\ni2c_first_adr 5\nenable_tls_se no\n"
                                 "server_port 127.0.0.1:" + std::to_string(port_) + "\nca_file " + g_pki +
                                     "root.pem\ncert_file " + g_pki + "server.pem\nkey_file " + g_pki +
                                     "serverkey.pem\ntrace_dir " + dir_.path() + "\n" + extra);
        dir_.write("users.txt", "alice all\nbob 1 1006\n");
        server_ = std::make_unique<Process>(std::vector<std::string>{BRIXD, dir_.path()}, dir_.path(),
                                            std::vector<std::string>{brix_test::kNoPcscd});
        ASSERT_TRUE(server_->wait_for("PLIX server ready on port 127.0.0.1:", 10000)) << server_->output();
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
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\) Client \(127\.0\.0\.1:\d+\) )"
                                                  R"(CN=alice is connected \(uid=0, sid=1\)\r\n)")))
        << log;
    EXPECT_NE(log.find("BEGIN first\r\nGET-VERSION APPEND\r\n"), std::string::npos);
    EXPECT_NE(log.find("+004 002 1006 1005 0 1 999 \r\nEND\r\n"), std::string::npos);
    EXPECT_NE(log.find("End of session (sid=1), 2 secure elements has been powered off\r\n"), std::string::npos);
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
    start();
    TlsClient none, rogue;
    std::string err;
    // Without a certificate, or with one from an unknown CA, the handshake fails.
    EXPECT_FALSE(none.connect(port_, g_pki + "root.pem", "", "", &err) && none.send("BEGIN\r\nEND\r\n") &&
                 !none.read_reply(3000).empty());
    EXPECT_FALSE(rogue.connect(port_, g_pki + "root.pem", g_pki + "rogue-alice.pem", g_pki + "rogue-alicekey.pem",
                               &err) &&
                 rogue.send("BEGIN\r\nEND\r\n") && !rogue.read_reply(3000).empty());
    ASSERT_TRUE(server_->wait_for("  err ", 5000)) << server_->output();
    EXPECT_NE(server_->output().find("-Error with certificate at depth: 0\n"), std::string::npos);
    EXPECT_NE(server_->output().find("  issuer   = /CN=Rogue Root\n"), std::string::npos) << server_->output();
    EXPECT_NE(server_->output().find("SSL server_thread, error accepting SSL connection (wrong certificate ...)\n"),
              std::string::npos);
    // Both refused sessions used up a sid.
    auto c = connect("alice");
    ASSERT_TRUE(c->send("BEGIN\r\nEND\r\n"));
    c->read_reply(5000);
    EXPECT_TRUE(server_->wait_for("PLIX session #3 (sid) opened", 3000)) << server_->output();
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

}  // namespace
