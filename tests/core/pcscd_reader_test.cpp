// The server core over a real pcscd with sesim behind its vpcd driver, and brixd.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "common/hex.h"
#include "core/reader.h"
#include "core/settings.h"
#include "core/slots.h"
#include "tests/core/core_fixture.h"
#include "tests/support/pcscd_env.h"
#include "tests/support/process.h"

using brix::test::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// A fixed answer is given here with its status, CAFE9000, while the data lines hold data alone and
// the 9000 is added in the answer: A1A2A3 comes back as A1A2A39000.
constexpr const char* kSesimConfig =
    "name sesim01\n"
    "fixed 80CA0101 CAFE9000\n"
    "data_chained 80CA0202 000102030405060708090A0B0C0D0E0F10111213 8\n"
    "data_exact 80CA0303 A1A2A3\n";

// One I2C device at address 5 becomes r#0, i2c005, which puts the virtual reader second. With the
// SEN used as card serial number, sesim01 is looked up in cardsn.txt and gives SEID 7.
constexpr const char* kConfig =
    "i2c_max_devices 1\ni2c_first_adr 5\nenable_plix no\nenable_tls_se no\nuse_sen_as_cardsn yes\n";

// Set in main before the tests run. GoogleTest owns the object once it is registered and deletes
// it, so no test may do so.
brix::test::PcscdEnvironment* g_env = nullptr;

Bytes hex(const std::string& t) {
    Bytes b(t.size());
    // Two digits make one byte, so the text length is more than enough room: 80CA010100 has 10
    // characters and is cut to 5 bytes.
    b.resize(brix::hex_to_bytes(t, b.data(), b.size()));
    return b;
}

TEST(PcscdReader, BrixdListsAndIdentifiesBothSlots) {
    TempDir dir;
    dir.write("config.txt", kConfig);
    dir.write("cardsn.txt", "sesim01 7\n");
    brix::test::Process server({BRIXD, dir.path()}, dir.path());
    // The line end in the awaited text matters: the SEID line goes on after reader# 001 with a
    // comma, while the SEN line stops there.
    ASSERT_TRUE(server.wait_for("for reader# 001\n", 15000)) << server.output();
    const std::string& out = server.output();
    for (const char* line : {"r#0 i2c005\n", "r#1 Virtual PCD 00 00\n", "SEN= key005, AID= , for reader# 000\n",
                             "SEID= 7, for reader# 001, CardSN= sesim01\n", "SEN= sesim01, AID= , for reader# 001\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(5000), 0);
    EXPECT_NE(server.output().find("Open_Sessions = 0\n"), std::string::npos);
}

class CoreOverPcscd : public testing::Test {
protected:
    void SetUp() override {
        st_ = brix::test::load_and_enumerate(dir_, {{"config.txt", kConfig}}, brix::kPlatformBuild);
        ASSERT_EQ(st_->slot_table.usable_count(), 2);
        // The second usable slot, as its index in the slot table. The name check makes sure that
        // it is the virtual reader and not the I2C slot.
        reader_ = st_->slot_table.usable(1);
        ASSERT_STREQ(st_->slot_table.reader_name(reader_), brix::test::kVirtualReader);
        testing::internal::CaptureStdout();
        brix::identify_all_slots(*st_);
        testing::internal::GetCapturedStdout();
    }
    // Session 1 may still hold the slot here: CardTakenOutFailsTheExchange ends with it powered
    // on.
    void TearDown() override { brix::slot_release_session(*st_, 1); }
    brix::TransmitResult transmit(const std::string& apdu, Bytes* rsp, const uint8_t* more = nullptr) {
        Bytes cmd = hex(apdu);
        rsp->assign(1024, 0);
        // len is the room on the way in and the answer's length on the way out, to which rsp is
        // then cut.
        size_t len = rsp->size();
        brix::TransmitResult rc =
            brix::slot_transmit(*st_, reader_, cmd.data(), cmd.size(), rsp->data(), &len, more, nullptr, 1);
        rsp->resize(len);
        return rc;
    }
    TempDir dir_;
    std::unique_ptr<brix::ServerState> st_;
    int reader_ = -1;
};

TEST_F(CoreOverPcscd, ApduReachesSesimAndReturns) {
    EXPECT_STREQ(st_->slot_table.at(reader_).sen, "sesim01");
    ASSERT_EQ(brix::slot_power_on(*st_, reader_, 1), brix::PowerOnResult::kPoweredOn);
    Bytes rsp;
    ASSERT_EQ(transmit("80CA010100", &rsp), brix::TransmitResult::kAnswered);
    EXPECT_EQ(brix::bytes_to_hex(rsp.data(), rsp.size()), "CAFE9000");
    // Chained answers are joined; a wrong Le is put right.
    const uint8_t more = 0x61;
    // The 20 data bytes, 00 to 13 in hexadecimal, arrive with a single 9000 at the end.
    ASSERT_EQ(transmit("80CA020200", &rsp, &more), brix::TransmitResult::kAnswered);
    EXPECT_EQ(brix::bytes_to_hex(rsp.data(), rsp.size()), "000102030405060708090A0B0C0D0E0F101112139000");
    ASSERT_EQ(transmit("80CA030300", &rsp), brix::TransmitResult::kAnswered);
    EXPECT_EQ(brix::bytes_to_hex(rsp.data(), rsp.size()), "A1A2A39000");
    EXPECT_EQ(brix::slot_reset(*st_, reader_, 1, 1), brix::ResetResult::kReset);
    EXPECT_EQ(brix::slot_reset(*st_, reader_, 0, 1), brix::ResetResult::kReset);
    EXPECT_EQ(brix::slot_power_off(*st_, reader_, 1), brix::PowerOffResult::kPoweredOff);
    // A slot that nobody owns is not powered: the caller must power it on first.
    EXPECT_EQ(transmit("80CA010100", &rsp), brix::TransmitResult::kNotPowered);
}

TEST_F(CoreOverPcscd, CardTakenOutFailsTheExchange) {
    ASSERT_EQ(brix::slot_power_on(*st_, reader_, 1), brix::PowerOnResult::kPoweredOn);
    std::string err;
    ASSERT_TRUE(g_env->rig().remove_card(&err)) << err;
    Bytes rsp;
    EXPECT_EQ(transmit("80CA010100", &rsp), brix::TransmitResult::kFailed);
    EXPECT_EQ(st_->slot_table.at(reader_).powered, 0);
    EXPECT_EQ(brix::slot_power_on(*st_, reader_, 1), brix::PowerOnResult::kFailed);
    // With the card back, the same state and slot index serve again after a power-on, without a
    // new enumeration. The tests share g_env, so the card must not stay out after this one.
    ASSERT_TRUE(g_env->rig().insert_card(&err)) << err;
    EXPECT_EQ(brix::slot_power_on(*st_, reader_, 1), brix::PowerOnResult::kPoweredOn);
    EXPECT_EQ(transmit("80CA010100", &rsp), brix::TransmitResult::kAnswered);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    g_env = new brix::test::PcscdEnvironment(kSesimConfig);
    testing::AddGlobalTestEnvironment(g_env);
    return RUN_ALL_TESTS();
}
