// sesim seen by a PC/SC program through a real pcscd and its vpcd driver.
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <string>

#include "sesim/atr.h"
#include "tests/support/pcscd_env.h"

namespace {

using brix::test::kVirtualReader;
using sesim::Bytes;

// Set in main before RUN_ALL_TESTS and owned by GoogleTest; the tests borrow it to reach the rig.
brix::test::PcscdEnvironment* g_env = nullptr;

// The answers expected in the tests come from these lines, and the name also determines the ATR
// that is compared.
const char kConfig[] =
    "name e2etest1\n"
    "fixed 80CA 0A0B0C9000\n"
    "refuse 80FE\n"
    "applet A000000001\n"
    "data_chained 80CB 00112233445566778899AABBCCDDEEFF 0\n";

// SetUp opens only the context. Each test connects by itself, because one of them needs to see the
// connection fail.
class Pcsc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
    }
    void TearDown() override {
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx_);
    }

    // Can be called again and again: the old handle is given up first, and card_ is cleared so
    // that a failed connect leaves no stale handle for TearDown.
    LONG connect() {
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        card_ = 0;
        return SCardConnect(ctx_, kVirtualReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                            &protocol_);
    }

    // The response as hexadecimal, or the PC/SC error text.
    std::string transmit(const Bytes& cmd) {
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        uint8_t resp[300];
        DWORD len = sizeof resp;
        LONG rv = SCardTransmit(card_, pci, cmd.data(), cmd.size(), nullptr, resp, &len);
        if (rv != SCARD_S_SUCCESS) return pcsc_stringify_error(rv);
        return sesim::to_hex(Bytes(resp, resp + len));
    }

    SCARDCONTEXT ctx_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
};

TEST_F(Pcsc, ConnectReadsTheAtrAndExchangesApdus) {
    ASSERT_EQ(connect(), SCARD_S_SUCCESS);
    EXPECT_EQ(protocol_, static_cast<DWORD>(SCARD_PROTOCOL_T1)) << "the ATR offers T=1";

    uint8_t atr[MAX_ATR_SIZE];
    // atr_len goes in as the size of the buffer and comes out as the length of the ATR.
    DWORD atr_len = sizeof atr, state = 0, proto = 0, name_len = 0;
    ASSERT_EQ(SCardStatus(card_, nullptr, &name_len, &state, &proto, atr, &atr_len), SCARD_S_SUCCESS);
    EXPECT_EQ(sesim::to_hex(Bytes(atr, atr + atr_len)), sesim::to_hex(sesim::atr_from_name("e2etest1")));

    EXPECT_EQ(transmit({0x80, 0xCA, 0x00, 0x00, 0x00}), "0A0B0C9000");
    EXPECT_EQ(transmit({0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x00, 0x02}), "6A82");
    EXPECT_EQ(transmit({0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x00, 0x01}), "9000");
    // 61 10 announces 0x10 = 16 bytes waiting. GET RESPONSE must come next, with the same length,
    // to fetch them.
    EXPECT_EQ(transmit({0x80, 0xCB, 0x00, 0x00, 0x00}), "6110");
    EXPECT_EQ(transmit({0x00, 0xC0, 0x00, 0x00, 0x10}), "00112233445566778899AABBCCDDEEFF9000");
}

TEST_F(Pcsc, RefusedExchangeFailsAndTheCardComesBack) {
    ASSERT_EQ(connect(), SCARD_S_SUCCESS);
    // Either a PC/SC error text or another status is accepted, as long as the exchange does not
    // look successful.
    EXPECT_NE(transmit({0x80, 0xFE, 0x00, 0x00}).substr(0, 4), "9000");
    // The driver takes sesim's new connection at its next presence poll; until then
    // exchanges fail, and pcscd may or may not report the card gone in between.
    std::string answer;
    // Up to 100 rounds with a pause of 100 ms, so at least 10 seconds before giving up. Each round
    // connects anew, since the handle from before the refusal may be dead.
    for (int i = 0; i < 100 && answer != "0A0B0C9000"; ++i) {
        usleep(100000);
        if (connect() == SCARD_S_SUCCESS) answer = transmit({0x80, 0xCA, 0x00, 0x00, 0x00});
    }
    EXPECT_EQ(answer, "0A0B0C9000");
}

// The card has to be back at the end because all tests share one environment. There is no retry
// after insert_card, so it must not return before pcscd can connect to the card.
TEST_F(Pcsc, RigTakesTheCardOutAndPutsItBack) {
    std::string err;
    ASSERT_TRUE(g_env->rig().remove_card(&err)) << err;
    EXPECT_EQ(connect(), SCARD_E_NO_SMARTCARD);
    ASSERT_TRUE(g_env->rig().insert_card(&err)) << err;
    ASSERT_EQ(connect(), SCARD_S_SUCCESS);
    EXPECT_EQ(transmit({0x80, 0xCA, 0x00, 0x00, 0x00}), "0A0B0C9000");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Kept in g_env as well, because AddGlobalTestEnvironment takes the plain base type and the
    // tests need rig().
    g_env = new brix::test::PcscdEnvironment(kConfig);
    ::testing::AddGlobalTestEnvironment(g_env);
    return RUN_ALL_TESTS();
}
