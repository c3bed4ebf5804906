// Faults under a running brixd that reaches its card through a real pcscd (sesim
// behind vpcd): the card vanishes in the middle of an APDU and comes back, and pcscd
// itself is restarted. The I2C slot beside it keeps serving throughout, and the card's
// slot serves a new script once the fault is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/core/process.h"
#include "tests/support/pcscd_env.h"
#include "tests/support/plix_instance.h"
#include "tests/support/tls_client.h"

using brix::test::TlsClient;
using brix_test::Process;

namespace {

using Clock = std::chrono::steady_clock;

brix::test::PcscdEnvironment* g_env = nullptr;
std::string g_card_out;  // sesim's fault switch: the card is out while this file exists
std::string g_pki;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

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
        char tmpl[] = "/tmp/brixfaults.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        port_ = brix::test::free_port();
        write("config.txt",
              "i2c_max_devices 1\ni2c_first_adr 5\nenable_tls_se no\nuse_sen_as_cardsn yes\n"
              "server_port 127.0.0.1:" +
                  std::to_string(port_) + "\nca_file " + g_pki + "root.pem\ncert_file " + g_pki +
                  "server.pem\nkey_file " + g_pki + "serverkey.pem\ntrace_dir " + dir_ + "\n");
        write("users.txt", "alice all\n");
        write("cardsn.txt", "sesim01 7\n");
        server_ = std::make_unique<Process>(std::vector<std::string>{BRIXD, dir_}, dir_);
        ASSERT_TRUE(server_->wait_for("PLIX server ready on port 127.0.0.1:", 15000)) << server_->output();
    }

    void TearDown() override {
        unlink(g_card_out.c_str());
        if (server_) {
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->wait_exit(10000), 0) << server_->output();
        }
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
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

    std::string dir_;
    int port_ = 0;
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
    g_env = new brix::test::PcscdEnvironment("name sesim01\nfixed 80CA0101 CAFE9000\nfault_file " + g_card_out + "\n");
    testing::AddGlobalTestEnvironment(g_env);
    int rc = RUN_ALL_TESTS();
    unlink(g_card_out.c_str());
    return rc;
}
