// Grid slots against a grid server that answers late or never: every power-on and
// exchange ends within grid_timeout, and the slot serves the next power-on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/reader.h"
#include "core/settings.h"
#include "core/slots.h"
#include "tests/core/core_fixture.h"
#include "tests/support/quiet_peer.h"
#include "tests/support/tls_client.h"

using brix::test::QuietPeer;
using brix::test::TempDir;

namespace {

// Alice's credentials where the grid client looks for them: ./cert/ of the folder.
void give_grid_credentials(const TempDir& dir, const std::string& pki) {
    // path() is joined with no separator, so it has to end in a slash. The folder is made before
    // the three files that go into it.
    std::filesystem::create_directories(dir.path() + "cert");
    dir.write("cert/clientroot.pem", brix::test::read_file(pki + "root.pem"));
    dir.write("cert/client.pem", brix::test::read_file(pki + "alice.pem"));
    dir.write("cert/clientkey.pem", brix::test::read_file(pki + "alicekey.pem"));
}

// The grid client finds its credentials under ./cert/ of the working directory.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) {
        // moved_ is set only when the old directory was read and the change succeeded, so the
        // destructor never returns to a path that was not recorded. A path longer than old_ makes
        // getcwd return null, and then the directory stays as it is.
        if (getcwd(old_, sizeof old_) && chdir(dir.c_str()) == 0) moved_ = true;
    }
    ~InDirectory() {
        if (moved_ && chdir(old_) != 0) {
        }
    }
    bool moved() const { return moved_; }

private:
    char old_[4096] = {};
    bool moved_ = false;
};

long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(GridTimeLimits, AQuietServerEndsOnlyTheCallAndTheSlotServesAgain) {
    const std::string pki = brix::test::make_test_pki();
    ASSERT_FALSE(pki.empty());
    // The modes stand in the same order as the rows of steps, because each power-on below opens
    // the next connection. Adding a step means adding its mode here and raising the connection
    // count at the end.
    QuietPeer peer(pki, {QuietPeer::Mode::kSilentTcp, QuietPeer::Mode::kSilentTls, QuietPeer::Mode::kPowerOnOnly,
                         QuietPeer::Mode::kAnswerAll});
    TempDir dir;
    give_grid_credentials(dir, pki);
    // Declared after dir and so destroyed before it: the process leaves the folder before the
    // TempDir object ends.
    InDirectory in_dir(dir.path());
    ASSERT_TRUE(in_dir.moved());

    // Without PC/SC readers the grid slot is slot 0, the index used in the calls below.
    brix::test::reset_fake_readers({});
    auto st =
        brix::test::load_and_enumerate(dir, {{"config.txt", "is_external_grid yes\ngrid_server 127.0.0.1\ngrid_port " +
                                                                std::to_string(peer.port()) + "\ngrid_timeout 300\n"}});
    ASSERT_EQ(st->settings.grid_timeout, 300);
    const int kSid = 4;
    struct Step {
        const char* what;
        brix::PowerOnResult power_on;
        brix::TransmitResult exchange;  // of one SELECT; not tried when the power-on fails
    };
    using brix::PowerOnResult;
    using brix::TransmitResult;
    const Step steps[] = {
        {"accepts, never speaks TLS", PowerOnResult::kFailed, TransmitResult::kNotPowered},
        {"handshake, then no answer to POWERON", PowerOnResult::kFailed, TransmitResult::kNotPowered},
        {"answers POWERON, then no answer to the APDU", PowerOnResult::kPoweredOn, TransmitResult::kFailed},
        {"answers everything", PowerOnResult::kPoweredOn, TransmitResult::kAnswered},
    };
    testing::internal::CaptureStdout();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(brix::slot_power_on(*st, 0, kSid), s.power_on);
        // The limit of 2000 ms leaves 1700 ms above the configured 300 ms for a slow machine.
        EXPECT_LT(ms_since(start), 2000);
        if (s.power_on != PowerOnResult::kPoweredOn) {
            // A failed power-on leaves the slot free for anyone.
            EXPECT_EQ(st->slot_table.at(0).owner, -1);
            continue;
        }
        uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        // Room for the longest short answer: 256 data bytes and 2 status bytes.
        uint8_t rsp[258];
        size_t rsp_len = sizeof rsp;
        start = std::chrono::steady_clock::now();
        TransmitResult rc = brix::slot_transmit(*st, 0, select, sizeof select, rsp, &rsp_len, nullptr, nullptr, kSid);
        EXPECT_LT(ms_since(start), 2000);
        EXPECT_EQ(rc, s.exchange);
        if (s.exchange == TransmitResult::kAnswered) {
            ASSERT_EQ(rsp_len, 2u);
            EXPECT_EQ(rsp[0], 0x90);
            // The script that the trace shows carries no PIN.
            uint8_t verify[] = {0x00, 0x20, 0x00, 0x80, 0x04, 0x31, 0x32, 0x33, 0x34};
            // rsp_len goes in as the room in rsp and comes back as the length of the answer. It is
            // 2 after the SELECT, so it is set to 258 again before the next exchange.
            rsp_len = sizeof rsp;
            EXPECT_EQ(brix::slot_transmit(*st, 0, verify, sizeof verify, rsp, &rsp_len, nullptr, nullptr, kSid),
                      brix::TransmitResult::kAnswered);
        } else {
            // The failed exchange also takes the power from the slot, so the next step starts with
            // a new power-on and a new connection.
            EXPECT_EQ(st->slot_table.at(0).powered, 0);
        }
    }
    EXPECT_EQ(brix::slot_power_off(*st, 0, kSid), brix::PowerOffResult::kPoweredOff);
    std::string out = testing::internal::GetCapturedStdout();
    // Four power-ons make four connections: the exchanges of a step and the last power-off open
    // none of their own.
    EXPECT_EQ(peer.connections(), 4);
    EXPECT_NE(out.find("Error connecting SSL object\n"), std::string::npos) << out;
    EXPECT_NE(out.find("** Grid server: no answer within 300 ms\n"), std::string::npos) << out;
    // The trace keeps the first five bytes, 0020008004, and shows two asterisks for each of the
    // four PIN bytes. The check after this one looks for the PIN's digits in the whole output, not
    // only in this line.
    EXPECT_NE(out.find("APDU 1010 0020008004********\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("31323334"), std::string::npos) << out;
}

// A grid server on IPv6, its address written bare or in brackets.
TEST(GridOverIpv6, BareAndBracketedAddresses) {
    const std::string pki = brix::test::make_test_pki();
    ASSERT_FALSE(pki.empty());
    QuietPeer peer(pki, {QuietPeer::Mode::kAnswerAll}, true);
    TempDir dir;
    give_grid_credentials(dir, pki);
    InDirectory in_dir(dir.path());
    ASSERT_TRUE(in_dir.moved());
    for (const char* server : {"::1", "[::1]"}) {
        SCOPED_TRACE(server);
        brix::test::reset_fake_readers({});
        auto st = brix::test::load_and_enumerate(
            dir, {{"config.txt", std::string("is_external_grid yes\ngrid_server ") + server + "\ngrid_port " +
                                     std::to_string(peer.port()) + "\n"}});
        testing::internal::CaptureStdout();
        const brix::PowerOnResult powered = brix::slot_power_on(*st, 0, 4);
        uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        uint8_t rsp[258];
        size_t rsp_len = sizeof rsp;
        EXPECT_EQ(brix::slot_transmit(*st, 0, select, sizeof select, rsp, &rsp_len, nullptr, nullptr, 4),
                  brix::TransmitResult::kAnswered);
        EXPECT_EQ(rsp_len, 2u);
        EXPECT_EQ(brix::slot_power_off(*st, 0, 4), brix::PowerOffResult::kPoweredOff);
        std::string out = testing::internal::GetCapturedStdout();
        // Judged only after the capture has ended, so that a failure can print the captured output
        // with it.
        EXPECT_EQ(powered, brix::PowerOnResult::kPoweredOn) << out;
    }
    EXPECT_EQ(peer.connections(), 2);
}

}  // namespace
