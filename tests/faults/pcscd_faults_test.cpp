// Faults under a running brixd that reaches its card through a real pcscd (sesim
// behind vpcd): the card vanishes in the middle of an APDU (of a PLIX script or of a
// relay session) and comes back, and pcscd itself is restarted. The I2C slot beside it
// keeps serving throughout, and the card's slot serves anew once the fault is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/net.h"
#include "tests/relay/tls_client.h"
#include "tests/support/files.h"
#include "tests/support/pcscd_env.h"
#include "tests/support/plix_instance.h"
#include "tests/support/process.h"
#include "tests/support/tls_client.h"

using brix::test::Process;
using brix::test::TlsClient;

namespace {

using Clock = std::chrono::steady_clock;

brix::test::PcscdEnvironment* g_env = nullptr;
std::string g_card_out;  // sesim's fault switch: the card is out while this file exists
std::string g_pki;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The card's TLS application, reached through the relay by the server name tls01.
const char kAid[] = "A000000001544C53";
const char kPsk[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

const char kCardScript[] = "BEGIN\r\nPOWERON 7 APPEND\r\nAPDU 7 00A4040000 APPEND\r\nAPDU 7 80CA010100\r\nEND\r\n";
const char kCardAnswer[] =
    "BEGIN \r\n+008 001 SEID 7 has been powered on\r\n+006 002 9000\r\n+006 003 CAFE9000\r\nEND\r\n";
const char kCardApdu[] = "BEGIN\r\nAPDU 7 00A4040000\r\nEND\r\n";
const char kI2cScript[] = "BEGIN\r\nPOWERON 1005 APPEND\r\nAPDU 1005 00A4040000\r\nEND\r\n";
const char kI2cAnswer[] = "BEGIN \r\n+008 001 SEID 1005 has been powered on\r\n+006 002 9000\r\nEND\r\n";
const char kApduFailed[] = "BEGIN \r\n-806 001 APDU execution error\r\nEND\r\n";

// brixd with an I2C slot (SEID 1005) and the pcscd reader (SEID 7 by its card's SEN).
class PcscdFaults : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_pki.empty()) g_pki = brix::test::make_test_pki();
    }

    void SetUp() override {
        ASSERT_FALSE(g_pki.empty());
        unlink(g_card_out.c_str());
        std::string err;
        ASSERT_TRUE(brix::test::wait_for_card(brix::test::kVirtualReader, true, 10000, &err)) << err;
        dir_tmp_ = std::make_unique<brix::test::TempDir>("/tmp/brixfaults.");
        dir_ = dir_tmp_->path();
        port_ = brix::test::free_port();
        relay_port_ = brix::test::free_port();
        write("config.txt",
              "i2c_max_devices 1\ni2c_first_adr 5\nenable_tls_se yes\nuse_sen_as_cardsn yes\ndouble_wait_time 0\n"
              "server_port2 127.0.0.1:" +
                  std::to_string(relay_port_) + "\nserver_port 127.0.0.1:" + std::to_string(port_) + "\nca_file " +
                  g_pki + "root.pem\ncert_file " + g_pki + "server.pem\nkey_file " + g_pki +
                  "serverkey.pem\ntrace_dir " + dir_ + "\n");
        write("users.txt", "alice all\n");
        write("cardsn.txt", "tls01 7\n");
        write("sen_7.txt", std::string("tls01 ") + kAid + "\n");
        server_ = std::make_unique<Process>(std::vector<std::string>{BRIXD, dir_}, dir_);
        ASSERT_TRUE(server_->wait_for("PLIX server ready on port 127.0.0.1:", 15000)) << server_->output();
    }

    void TearDown() override {
        unlink(g_card_out.c_str());
        if (server_) {
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->wait_exit(10000), 0) << server_->output();
        }
        dir_tmp_.reset();
    }

    void write(const std::string& name, const std::string& text) {
        ASSERT_TRUE(brix::test::write_file(dir_ + name, text));
    }

    std::unique_ptr<TlsClient> connect() {
        auto c = std::make_unique<TlsClient>();
        std::string err;
        EXPECT_TRUE(c->connect(port_, g_pki + "root.pem", g_pki + "alice.pem", g_pki + "alicekey.pem", &err)) << err;
        return c;
    }

    std::string run(TlsClient& c, const std::string& script) {
        EXPECT_TRUE(c.send(script));
        return c.read_reply(20000);
    }

    // A TLS 1.3 client through the relay to the card's application, after one echo.
    std::unique_ptr<brix::test::Tls13Client> relay_client(brix::UniqueFd* fd) {
        brix::UniqueFd c(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(relay_port_));
        EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{15, 0};
        setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        brix::test::ClientOptions opt;
        opt.server_name = "tls01";
        for (size_t i = 0; i + 1 < sizeof kPsk; i += 2)
            opt.psk.push_back(static_cast<uint8_t>(std::stoi(std::string(kPsk + i, 2), nullptr, 16)));
        auto client = std::make_unique<brix::test::Tls13Client>(opt, c.get());
        EXPECT_EQ(client->handshake(), 1) << server_->output();
        EXPECT_TRUE(client->write("before\r\n"));
        EXPECT_EQ(client->read(), "before\r\n") << server_->output();
        *fd = std::move(c);
        return client;
    }

    std::unique_ptr<brix::test::TempDir> dir_tmp_;
    std::string dir_;
    int port_ = 0;
    int relay_port_ = 0;
    std::unique_ptr<Process> server_;
};

TEST_F(PcscdFaults, ACardThatVanishesMidApduFailsOnlyThatExchangeAndServesWhenBack) {
    auto a = connect();
    auto b = connect();
    ASSERT_EQ(run(*a, kCardScript), kCardAnswer) << server_->output();
    ASSERT_EQ(run(*b, kI2cScript), kI2cAnswer) << server_->output();

    // The card goes with the next APDU: sesim leaves it unanswered and drops the link.
    ASSERT_TRUE(brix::test::write_file(g_card_out, "out\n"));
    auto start = Clock::now();
    EXPECT_EQ(run(*a, kCardApdu), kApduFailed) << server_->output();
    EXPECT_LT(ms_since(start), 10000);
    std::string err;
    EXPECT_TRUE(brix::test::wait_for_card(brix::test::kVirtualReader, false, 10000, &err)) << err;
    EXPECT_EQ(run(*b, "BEGIN\r\nAPDU 1005 00A4040000\r\nEND\r\n"), "BEGIN \r\n+006 001 9000\r\nEND\r\n");
    EXPECT_EQ(run(*a, "BEGIN\r\nPOWERON 7\r\nEND\r\n"), "BEGIN \r\n-908 001 POWERON SEID 7 system error\r\nEND\r\n");

    ASSERT_EQ(unlink(g_card_out.c_str()), 0);
    ASSERT_TRUE(brix::test::wait_for_card(brix::test::kVirtualReader, true, 10000, &err)) << err;
    EXPECT_EQ(run(*a, kCardScript), kCardAnswer) << server_->output();
    EXPECT_EQ(run(*a, "BEGIN\r\nSHUTDOWN 7\r\nEND\r\n"), "BEGIN \r\n+007 001 SEID 7 has been powered off\r\nEND\r\n");
    auto c = connect();
    EXPECT_EQ(run(*c, kCardScript), kCardAnswer) << server_->output();
}

TEST_F(PcscdFaults, ARelaySessionWhoseCardVanishesEndsAloneAndTheCardServesAgain) {
    auto b = connect();
    brix::UniqueFd fd;
    auto relay = relay_client(&fd);
    ASSERT_TRUE(brix::test::write_file(g_card_out, "out\n"));
    // The next record's APDU finds no card: the relay session (sid 2, after the PLIX
    // session) ends and frees the slot.
    relay->write("during\r\n");
    EXPECT_EQ(relay->read(), "") << server_->output();
    EXPECT_TRUE(server_->wait_for("Sorvane session #2 (sid) closed", 10000)) << server_->output();
    EXPECT_EQ(run(*b, kI2cScript), kI2cAnswer) << server_->output();
    relay.reset();
    fd.reset();

    ASSERT_EQ(unlink(g_card_out.c_str()), 0);
    std::string err;
    ASSERT_TRUE(brix::test::wait_for_card(brix::test::kVirtualReader, true, 10000, &err)) << err;
    brix::UniqueFd again_fd;
    auto again = relay_client(&again_fd);
    EXPECT_TRUE(again->write("after\r\n"));
    EXPECT_EQ(again->read(), "after\r\n") << server_->output();
    // The slot is the new relay session's: a PLIX session finds it in use.
    auto c = connect();
    EXPECT_EQ(run(*c, "BEGIN\r\nPOWERON 7\r\nEND\r\n"),
              "BEGIN \r\n-708 001 POWERON error, SEID 7 In Use, SHUTDOWN is required \r\nEND\r\n");
}

TEST_F(PcscdFaults, APcscdRestartedUnderTheServerFailsOnlyTheCardsExchangeAndServesAgain) {
    auto a = connect();
    auto b = connect();
    ASSERT_EQ(run(*a, kCardScript), kCardAnswer) << server_->output();
    std::string err;
    ASSERT_TRUE(g_env->rig().restart_pcscd(&err)) << err;
    // The old connection is gone with the old pcscd.
    EXPECT_EQ(run(*a, kCardApdu), kApduFailed) << server_->output();
    EXPECT_EQ(run(*b, kI2cScript), kI2cAnswer) << server_->output();
    // The session powers the card on again through the new pcscd, and so does a new one.
    EXPECT_EQ(run(*a, kCardScript), kCardAnswer) << server_->output();
    EXPECT_EQ(run(*a, "BEGIN\r\nSHUTDOWN 7\r\nEND\r\n"), "BEGIN \r\n+007 001 SEID 7 has been powered off\r\nEND\r\n");
    auto c = connect();
    EXPECT_EQ(run(*c, kCardScript), kCardAnswer) << server_->output();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    g_card_out = "/tmp/brix-faults-card-out." + std::to_string(getpid());
    g_env = new brix::test::PcscdEnvironment(std::string("name tls01\nfixed 80CA0101 CAFE9000\ntls_applet ") + kAid +
                                             "\ntls_psk " + kPsk + "\nfault_file " + g_card_out + "\n");
    testing::AddGlobalTestEnvironment(g_env);
    int rc = RUN_ALL_TESTS();
    unlink(g_card_out.c_str());
    return rc;
}
