/*
 * Drives the slot operations (power on, reset, transmit, probe, power off) against fake PC/SC
 * readers and checks both the returned result and what reached the fake card. The fixture writes a
 * config file into a temporary directory and builds the server state from it; a test then powers a
 * slot on for a session before exchanging commands, since a free slot refuses them. The fake
 * reader records commands, connects, dispositions and open handles, so a test can tell a refusal
 * from an exchange that did reach the card. A separate table at the end runs the ATR parser on
 * byte strings, without slots or readers.
 */
#include "core/reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/hex.h"
#include "core/atr.h"
#include "core/settings.h"
#include "core/slots.h"
#include "tests/core/core_fixture.h"

using brix::test::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// The buffer starts with one byte per character, more than two digits per byte can need, and is
// then cut to the count hex_to_bytes returns: "00A4040000" starts at 10 bytes and ends at 5.
Bytes hex(const std::string& text) {
    Bytes b(text.size());
    b.resize(brix::hex_to_bytes(text, b.data(), b.size()));
    return b;
}

std::string to_hex(const Bytes& b) {
    return brix::bytes_to_hex(b.data(), b.size());
}

// One PC/SC reader (reader index 0, slot 0) under the platform rules, plus an I2C
// device at address 5 when asked.
class SlotOps : public testing::Test {
protected:
    // The reader name is set here whatever r holds, because the trace test matches on it. r is a
    // copy, so a test that changes the reader afterwards must go through fake_reader(0). Lines in
    // config follow the fixed first line and need their own line ends.
    void start(brix::test::FakeReader r, const std::string& config = "") {
        r.name = "Card Reader (42 A)";
        brix::test::reset_fake_readers({r});
        st_ = brix::test::load_and_enumerate(dir_, {{"config.txt", "enable_plix no\n" + config}});
    }
    // Sends apdu as session sid. A null more turns chaining off, and a null header leaves the
    // fetch command at its default of 00 C0 00 00.
    brix::TransmitResult transmit(const std::string& apdu, Bytes* rsp, size_t room = 1024,
                                  const uint8_t* more = nullptr, const uint8_t* header = nullptr, int sid = 1,
                                  int reader = 0) {
        Bytes cmd = hex(apdu);
        rsp->assign(room, 0);
        // len goes in as the room available and comes back as the response length, to which rsp is
        // cut below.
        size_t len = room;
        brix::TransmitResult rc =
            brix::slot_transmit(*st_, reader, cmd.data(), cmd.size(), rsp->data(), &len, more, header, sid);
        rsp->resize(len);
        last_cmd_ = cmd;
        return rc;
    }
    TempDir dir_;
    std::unique_ptr<brix::ServerState> st_;
    // The command buffer as slot_transmit left it after the last transmit(): a wrong-length
    // re-send changes the fifth byte in place.
    Bytes last_cmd_;
};

// Takes slot 0 through its life: free, owned by session 7, powered off by session 8, owned by 8,
// then free again when session 8 is released.
TEST_F(SlotOps, OwnershipAndStates) {
    start(brix::test::FakeReader{});
    Bytes rsp;
    // A free slot is not powered, for every session.
    EXPECT_EQ(transmit("00A4040000", &rsp), brix::TransmitResult::kNotPowered);
    EXPECT_EQ(brix::slot_reset(*st_, 0, 1, 7), brix::ResetResult::kNotPowered);
    // The refusals above come before any exchange, so the card has seen nothing.
    EXPECT_EQ(brix::test::fake_reader(0).commands.size(), 0u);
    EXPECT_EQ(brix::slot_power_on(*st_, 0, 7), brix::PowerOnResult::kPoweredOn);
    EXPECT_EQ(st_->slot_table.at(0).owner, 7);
    // Taken after the first power on, so that a second connect by the same owner would show as a
    // difference.
    int connects = brix::test::fake_reader(0).connects;
    EXPECT_EQ(brix::slot_power_on(*st_, 0, 7), brix::PowerOnResult::kAlreadyPowered);
    EXPECT_EQ(brix::test::fake_reader(0).connects, connects);  // the card is not touched again
    EXPECT_EQ(brix::slot_power_on(*st_, 0, 8), brix::PowerOnResult::kInUse);
    EXPECT_EQ(transmit("0084000008", &rsp, 1024, nullptr, nullptr, 8), brix::TransmitResult::kInUse);
    EXPECT_EQ(brix::slot_reset(*st_, 0, 1, 8), brix::ResetResult::kInUse);
    EXPECT_EQ(brix::slot_power_off(*st_, 0, 8), brix::PowerOffResult::kPoweredOff);  // anyone may power a slot off
    EXPECT_EQ(st_->slot_table.at(0).owner, -1);
    EXPECT_EQ(brix::test::fake_reader(0).open_handles, 0);
    // The session that lost it finds it powered off.
    EXPECT_EQ(transmit("0084000008", &rsp, 1024, nullptr, nullptr, 7), brix::TransmitResult::kNotPowered);
    EXPECT_EQ(brix::slot_reset(*st_, 0, 0, 7), brix::ResetResult::kNotPowered);
    EXPECT_EQ(brix::slot_power_on(*st_, 0, 8), brix::PowerOnResult::kPoweredOn);
    EXPECT_EQ(brix::slot_reset(*st_, 0, 1, 8), brix::ResetResult::kReset);
    // Session 8 holds one slot here and the call returns 1; the reset below finds that slot free.
    EXPECT_EQ(brix::slot_release_session(*st_, 8), 1);
    EXPECT_EQ(brix::slot_reset(*st_, 0, 1, -1), brix::ResetResult::kNotPowered);  // free slot, internal caller
}

// An index outside the table names no slot, for every operation, and touches no card.
TEST_F(SlotOps, ReaderOutsideTheTableIsNoSuchSlot) {
    start(brix::test::FakeReader{});
    // Counted after start(), because enumeration may already have used the reader; what matters is
    // that the loop below adds nothing.
    const int connects = brix::test::fake_reader(0).connects;
    const size_t commands = brix::test::fake_reader(0).commands.size();
    // Captured to show that an index without a slot prints no trace line either.
    testing::internal::CaptureStdout();
    // The nearest values outside the table at both ends: valid indexes run from 0 to kMaxReaders -
    // 1.
    for (int reader : {-1, brix::kMaxReaders}) {
        SCOPED_TRACE(reader);
        Bytes rsp;
        EXPECT_EQ(brix::slot_power_on(*st_, reader, 1), brix::PowerOnResult::kNoSuchSlot);
        EXPECT_EQ(brix::slot_reset(*st_, reader, 1, 1), brix::ResetResult::kNoSuchSlot);
        EXPECT_EQ(transmit("00A4040000", &rsp, 1024, nullptr, nullptr, 1, reader), brix::TransmitResult::kNoSuchSlot);
        EXPECT_EQ(brix::slot_power_off(*st_, reader, 1), brix::PowerOffResult::kNoSuchSlot);
        EXPECT_EQ(brix::slot_probe(*st_, reader, nullptr, nullptr, false), brix::ProbeResult::kNoSuchSlot);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(brix::test::fake_reader(0).connects, connects);
    EXPECT_EQ(brix::test::fake_reader(0).commands.size(), commands);
}

// A failed exchange drops the power but keeps the owner. Until session 3 powers the slot on again,
// its own commands are answered with kNotPowered, while another session still gets kInUse.
TEST_F(SlotOps, FailedExchangeLeavesClaimedSlotThatPowersOnAgain) {
    start(brix::test::FakeReader{});
    ASSERT_EQ(brix::slot_power_on(*st_, 0, 3), brix::PowerOnResult::kPoweredOn);
    // Set only after the power on, so that the exchange is the first thing to fail.
    brix::test::fake_reader(0).fail_transmit = true;
    Bytes rsp;
    EXPECT_EQ(transmit("00B0000010", &rsp, 1024, nullptr, nullptr, 3), brix::TransmitResult::kFailed);
    EXPECT_EQ(st_->slot_table.at(0).powered, 0);
    EXPECT_EQ(st_->slot_table.at(0).owner, 3);  // claimed
    EXPECT_EQ(transmit("00B0000010", &rsp, 1024, nullptr, nullptr, 3), brix::TransmitResult::kNotPowered);
    EXPECT_EQ(brix::slot_reset(*st_, 0, 1, 3), brix::ResetResult::kNotPowered);
    EXPECT_EQ(brix::slot_power_on(*st_, 0, 4), brix::PowerOnResult::kInUse);
    brix::test::fake_reader(0).fail_transmit = false;
    EXPECT_EQ(brix::slot_power_on(*st_, 0, 3), brix::PowerOnResult::kPoweredOn);
    // The old connection was released before the new one.
    EXPECT_EQ(brix::test::fake_reader(0).open_handles, 1);
    EXPECT_EQ(transmit("00B0000010", &rsp, 1024, nullptr, nullptr, 3), brix::TransmitResult::kAnswered);
}

// Unlike a failed exchange, a failed power on of a free slot leaves no claim: the owner is -1
// again and no handle stays open.
TEST_F(SlotOps, FailedPowerOnFreesTheSlot) {
    brix::test::FakeReader r;
    start(r);
    // Switched on after start(), so that loading and enumeration run without the fault.
    brix::test::fake_reader(0).fail_status = true;
    EXPECT_EQ(brix::slot_power_on(*st_, 0, 5), brix::PowerOnResult::kFailed);
    EXPECT_EQ(st_->slot_table.at(0).owner, -1);
    EXPECT_EQ(st_->slot_table.at(0).handle, 0);
    EXPECT_EQ(brix::test::fake_reader(0).open_handles, 0);
}

TEST_F(SlotOps, ResetKindsAndFailure) {
    start(brix::test::FakeReader{});
    ASSERT_EQ(brix::slot_power_on(*st_, 0, 1), brix::PowerOnResult::kPoweredOn);
    // The third argument picks what the card goes through: 1 gives SCARD_RESET_CARD, 0 gives
    // SCARD_UNPOWER_CARD.
    EXPECT_EQ(brix::slot_reset(*st_, 0, 1, 1), brix::ResetResult::kReset);
    EXPECT_EQ(brix::test::fake_reader(0).dispositions.back(), static_cast<DWORD>(SCARD_RESET_CARD));
    EXPECT_EQ(brix::slot_reset(*st_, 0, 0, 1), brix::ResetResult::kReset);
    EXPECT_EQ(brix::test::fake_reader(0).dispositions.back(), static_cast<DWORD>(SCARD_UNPOWER_CARD));
    brix::test::fake_reader(0).fail_status = true;
    EXPECT_EQ(brix::slot_reset(*st_, 0, 1, 1), brix::ResetResult::kFailed);
    // After a failed reset the slot counts as unpowered, as it does after a failed exchange.
    EXPECT_EQ(st_->slot_table.at(0).powered, 0);
}

TEST_F(SlotOps, WrongLengthResendOnlyForFiveByteCommands) {
    brix::test::FakeReader r;
    // The card gives its eight bytes only to a five-byte command with Le 08, and answers 6C 08 to
    // everything else.
    r.answer = [](const Bytes& c) {
        if (c.size() == 5 && c[4] == 0x08) return Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
        return Bytes{0x6C, 0x08};
    };
    start(r);
    ASSERT_EQ(brix::slot_power_on(*st_, 0, 1), brix::PowerOnResult::kPoweredOn);
    Bytes rsp;
    // Le 00 draws 6C 08, so the command goes out again with 08 as its fifth byte and the caller
    // sees only the second answer.
    EXPECT_EQ(transmit("00CA9F7F00", &rsp), brix::TransmitResult::kAnswered);
    EXPECT_EQ(to_hex(rsp), "01020304050607089000");
    EXPECT_EQ(last_cmd_[4], 0x08);  // the caller's command carries the new Le
    ASSERT_EQ(brix::test::fake_reader(0).commands.size(), 2u);
    EXPECT_EQ(to_hex(brix::test::fake_reader(0).commands[1]), "00CA9F7F08");

    // Four bytes hold no Le to replace, so 6C 08 goes back to the caller after a single send: two
    // commands before, three now.
    EXPECT_EQ(transmit("00CA9F7F", &rsp), brix::TransmitResult::kAnswered);
    EXPECT_EQ(to_hex(rsp), "6C08");
    EXPECT_EQ(brix::test::fake_reader(0).commands.size(), 3u);
}

// The card never accepts the length it asks for. After the first send and kMaxWrongLengthRetries
// more, the last 6C 10 is handed over as an ordinary answer, not as an error.
TEST_F(SlotOps, WrongLengthResendIsBounded) {
    brix::test::FakeReader r;
    r.answer = [](const Bytes&) { return Bytes{0x6C, 0x10}; };
    start(r);
    ASSERT_EQ(brix::slot_power_on(*st_, 0, 1), brix::PowerOnResult::kPoweredOn);
    Bytes rsp;
    EXPECT_EQ(transmit("00CA000000", &rsp), brix::TransmitResult::kAnswered);
    EXPECT_EQ(to_hex(rsp), "6C10");
    EXPECT_EQ(brix::test::fake_reader(0).commands.size(), 1u + brix::kMaxWrongLengthRetries);
}

TEST_F(SlotOps, ChainingJoinsDataAndStopsBeforeOverflow) {
    brix::test::FakeReader r;
    // The instruction byte tells the two kinds of fetch apart: C0 is the default one, F0 comes
    // from the caller's header. The first command gets one data byte and 61 10.
    r.answer = [](const Bytes& c) {
        if (c[1] == 0xC0) return Bytes{0xBB, 0xBB, 0x90, 0x00};
        if (c[1] == 0xF0) return Bytes{0xCC, 0x90, 0x00};
        return Bytes{0xAA, 0x61, 0x10};
    };
    start(r);
    ASSERT_EQ(brix::slot_power_on(*st_, 0, 1), brix::PowerOnResult::kPoweredOn);
    const uint8_t more = 0x61;
    Bytes rsp;
    // AA 61 10 loses its status and the fetch adds BB BB 90 00, which gives AABBBB9000. The 10 of
    // the status becomes the Le of the fetch.
    EXPECT_EQ(transmit("80CA000000", &rsp, 1024, &more), brix::TransmitResult::kAnswered);
    EXPECT_EQ(to_hex(rsp), "AABBBB9000");
    EXPECT_EQ(to_hex(brix::test::fake_reader(0).commands.back()), "00C0000010");

    // These four bytes take the place of 00 C0 00 00; the fifth still comes from the second status
    // byte.
    const uint8_t header[4] = {0x80, 0xF0, 0x01, 0x02};
    EXPECT_EQ(transmit("80CA000000", &rsp, 1024, &more, header), brix::TransmitResult::kAnswered);
    EXPECT_EQ(to_hex(rsp), "AACC9000");
    EXPECT_EQ(to_hex(brix::test::fake_reader(0).commands.back()), "80F0010210");

    // Without more_sw1 the 61 xx comes back as it is.
    EXPECT_EQ(transmit("80CA000000", &rsp), brix::TransmitResult::kAnswered);
    EXPECT_EQ(to_hex(rsp), "AA6110");

    // 258 bytes of room or less after the first answer: an overflow.
    size_t before = brix::test::fake_reader(0).commands.size();
    // Once its status is dropped, AA takes one byte of the room: 259 leaves 258 and is refused,
    // 260 leaves 259 and is enough.
    EXPECT_EQ(transmit("80CA000000", &rsp, 259, &more), brix::TransmitResult::kResponseOverflow);
    // Only the command itself was sent; the overflow is decided before the fetch goes out.
    EXPECT_EQ(brix::test::fake_reader(0).commands.size(), before + 1);
    EXPECT_EQ(transmit("80CA000000", &rsp, 260, &more), brix::TransmitResult::kAnswered);
}

// A card that keeps answering with the chaining byte and no data never fills the room:
// the number of fetches ends the exchange.
TEST_F(SlotOps, ChainingRoundsAreBounded) {
    // The counters are shared pointers because the lambda captures by value: the test can read and
    // change them while the fake reader holds its own copy of the lambda.
    auto fetches = std::make_shared<int>(0);
    auto last = std::make_shared<int>(brix::kMaxChainRounds);
    auto always_9000 = std::make_shared<bool>(false);
    brix::test::FakeReader r;
    // A data byte and 61 01 on the command and on the fetches before the one numbered
    // *last, which gets 90 00; or 90 00 with no data to everything (6F 00 far beyond
    // the bound, so that an unbounded loop ends too).
    r.answer = [fetches, last, always_9000](const Bytes& c) {
        // Counted before the answer is chosen, so the first fetch has number 1 when it is compared
        // with *last.
        if (c[1] == 0xC0) ++*fetches;
        if (*always_9000) return *fetches > 4 * brix::kMaxChainRounds ? Bytes{0x6F, 0x00} : Bytes{0x90, 0x00};
        if (c[1] == 0xC0 && *fetches >= *last) return Bytes{0x90, 0x00};
        return c[1] == 0xC0 ? Bytes{0xBB, 0x61, 0x01} : Bytes{0xAA, 0x61, 0x01};
    };
    start(r);
    ASSERT_EQ(brix::slot_power_on(*st_, 0, 1), brix::PowerOnResult::kPoweredOn);
    Bytes rsp;
    const uint8_t more61 = 0x61, more90 = 0x90;
    // The longest chain taken: kMaxChainRounds fetches.
    EXPECT_EQ(transmit("80CA000000", &rsp, 4096, &more61), brix::TransmitResult::kAnswered);
    EXPECT_EQ(*fetches, brix::kMaxChainRounds);
    // AA from the command, one BB from each fetch but the last, then 90 00. With a bound of 3 that
    // would be AA BB BB 90 00, or 1 + 2 + 2 bytes.
    EXPECT_EQ(rsp.size(), 1u + (brix::kMaxChainRounds - 1) + 2);
    // One more is refused before it is sent.
    *fetches = 0;
    *last = brix::kMaxChainRounds + 1;
    // Fetch number kMaxChainRounds still answers 61 01, so the chain is unfinished at the bound
    // and gives the same result as running out of room.
    EXPECT_EQ(transmit("80CA000000", &rsp, 4096, &more61), brix::TransmitResult::kResponseOverflow);
    EXPECT_EQ(*fetches, brix::kMaxChainRounds);
    // 90 00 chained on 90: no data ever, the room never runs out.
    *fetches = 0;
    *always_9000 = true;
    EXPECT_EQ(transmit("00A4040000", &rsp, 4096, &more90), brix::TransmitResult::kResponseOverflow);
    EXPECT_EQ(*fetches, brix::kMaxChainRounds);
}

// The caller's check sees every fetch before it is sent, may change it, and ends the
// exchange by refusing one; the wrong-length re-send is not a fetch.
TEST_F(SlotOps, FetchesAreVettedByTheCaller) {
    brix::test::FakeReader r;
    // The script for one exchange: 6C 02 to Le 00, two bytes and 61 03 to the re-send, three bytes
    // and 61 04 to the first fetch, and one byte with 90 00 to the second.
    r.answer = [](const Bytes& c) {
        if (c.size() == 5 && c[1] == 0xCA && c[4] == 0) return Bytes{0x6C, 0x02};
        if (c[1] == 0xCA) return Bytes{0x01, 0x02, 0x61, 0x03};
        if (c[4] == 0x03) return Bytes{0x03, 0x04, 0x05, 0x61, 0x04};
        return Bytes{0x06, 0x90, 0x00};
    };
    start(r);
    ASSERT_EQ(brix::slot_power_on(*st_, 0, 1), brix::PowerOnResult::kPoweredOn);
    struct Judge {
        std::vector<Bytes> seen;
        // Far above the number of fetches in this test, so nothing is refused until a test step
        // lowers it.
        size_t refuse_at = 99;
        static int run(void* context, uint8_t* cmd, size_t len) {
            auto* j = static_cast<Judge*>(context);
            // Recorded before the change below, so seen holds the fetch as slot_transmit built it
            // and the fake reader's list holds it as sent.
            j->seen.emplace_back(cmd, cmd + len);
            // Clears the two low bits of the class byte: 83 becomes 80.
            cmd[0] &= 0xFC;
            // 0 lets the fetch go out; the negative value ends the exchange with kCommandRefused.
            return j->seen.size() == j->refuse_at ? -3 : 0;
        }
    } judge;
    const brix::CommandVetting vetting{Judge::run, &judge};
    const uint8_t more = 0x61, header[4] = {0x83, 0xC0, 0x00, 0x00};
    // Calls slot_transmit directly because the fixture's transmit() has no parameter for the
    // vetting.
    auto send = [&](brix::TransmitResult* rc, Bytes* rsp) {
        Bytes cmd = hex("80CA000000");
        rsp->assign(1024, 0);
        size_t len = rsp->size();
        *rc = brix::slot_transmit(*st_, 0, cmd.data(), cmd.size(), rsp->data(), &len, &more, header, 1, &vetting);
        rsp->resize(len);
    };
    brix::TransmitResult rc;
    Bytes rsp;
    send(&rc, &rsp);
    EXPECT_EQ(rc, brix::TransmitResult::kAnswered);
    // 01 02 from the re-sent command, 03 04 05 and 06 from the two fetches, then the final 90 00;
    // the statuses in between are gone.
    EXPECT_EQ(to_hex(rsp), "0102030405069000");
    ASSERT_EQ(judge.seen.size(), 2u);
    EXPECT_EQ(to_hex(judge.seen[0]), "83C0000003");
    // Starts with 83 again: each fetch is built from the caller's header, not from what the check
    // made of the one before.
    EXPECT_EQ(to_hex(judge.seen[1]), "83C0000004");
    const auto& sent = brix::test::fake_reader(0).commands;
    ASSERT_EQ(sent.size(), 4u);  // the command, its re-send with Le 02, two fetches
    EXPECT_EQ(to_hex(sent[1]), "80CA000002");
    EXPECT_EQ(to_hex(sent[2]), "80C0000003");  // as the check left it

    // refuse_at is compared with the size of seen, so the list must be empty for 2 to mean the
    // second fetch of this exchange.
    judge.seen.clear();
    judge.refuse_at = 2;
    brix::test::fake_reader(0).commands.clear();
    send(&rc, &rsp);
    EXPECT_EQ(rc, brix::TransmitResult::kCommandRefused);
    // The five data bytes already collected are not handed out when a fetch is refused.
    EXPECT_TRUE(rsp.empty());
    EXPECT_EQ(brix::test::fake_reader(0).commands.size(), 3u);  // the refused fetch never went out
    // A refusal is not a card failure, so the slot stays powered, unlike after kFailed.
    EXPECT_EQ(st_->slot_table.at(0).powered, 1);
}

TEST_F(SlotOps, TraceLines) {
    brix::test::FakeReader r;
    r.atr = {0x3B, 0x02, 0x41, 0x42};
    r.answer = [](const Bytes&) { return Bytes{0x90, 0x00}; };
    start(r);
    // Starts after start(), which keeps the output of loading and enumeration out of the text
    // searched below.
    testing::internal::CaptureStdout();
    ASSERT_EQ(brix::slot_power_on(*st_, 0, 9), brix::PowerOnResult::kPoweredOn);
    Bytes rsp;
    std::string apdu;
    // Seventeen bytes, one more than a trace line holds, so that the wrap onto an indented second
    // line is seen.
    for (int i = 0; i < 17; ++i) apdu += "0A";
    transmit(apdu, &rsp, 1024, nullptr, nullptr, 9);
    // A PIN shows as many "**" as it has bytes, past the header and Lc.
    transmit("0020008004313233340020008004313233", &rsp, 1024, nullptr, nullptr, 9);
    brix::slot_reset(*st_, 0, 1, 9);
    brix::slot_power_off(*st_, 0, 9);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Reader(0) Card Reader (42 A) is powerup (sid=9)...\nATR:3B 02 41 42 \n"), std::string::npos)
        << out;
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += "0A ";
    EXPECT_NE(out.find("Tx(9): " + sixteen + "\n         0A \n"), std::string::npos) << out;
    // The command has 17 bytes: five are shown and the other 12 are masked, 11 on the first line
    // and one on the next. Masking runs to the end of the command although Lc says 4, so what
    // follows the first PIN is hidden too.
    EXPECT_NE(out.find("Tx(9): 00 20 00 80 04 ** ** ** ** ** ** ** ** ** ** ** \n         ** \n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("31 32"), std::string::npos) << out;
    // The time in between varies from run to run, so the text before and after it is matched
    // separately.
    EXPECT_NE(out.find("Rx(9): 90 00 ("), std::string::npos);
    EXPECT_NE(out.find(" ms)\n"), std::string::npos);
    EXPECT_NE(out.find("Reader(0) Card Reader (42 A) reset (sid=9)...\n"), std::string::npos);
    EXPECT_NE(out.find("Reader(0) Card Reader (42 A) is powerdown(sid=9)...\n"), std::string::npos);
}

TEST_F(SlotOps, I2cSlotAnswers9000) {
    start(brix::test::FakeReader{}, "i2c_max_devices 1\ni2c_first_adr 5\n");
    // Reader 0 is the I2C device now; the PC/SC reader moved to index 1.
    EXPECT_STREQ(st_->slot_table.reader_name(0), "i2c005");
    ASSERT_EQ(brix::slot_power_on(*st_, 0, 2), brix::PowerOnResult::kPoweredOn);
    // The handle is 6144 plus the device address.
    EXPECT_EQ(st_->slot_table.at(0).handle, 6144 + 5);
    // 3B, then 06 for six historical bytes and no interface bytes, then the ASCII text "key005"
    // with the address in three digits.
    EXPECT_EQ(to_hex(Bytes(st_->slot_table.at(0).atr, st_->slot_table.at(0).atr + st_->slot_table.at(0).atr_len)),
              "3B066B6579303035");
    Bytes rsp;
    EXPECT_EQ(transmit("00A4040005A000000151", &rsp, 1024, nullptr, nullptr, 2), brix::TransmitResult::kAnswered);
    EXPECT_EQ(to_hex(rsp), "9000");
}

// A PC/SC reader is served by PC/SC whatever its name or its handles look like: a name
// like a grid slot's or an I2C device's, handles where those slots keep theirs.
TEST(SlotKinds, PcscReaderIsServedByPcscWhateverItsNameAndHandles) {
    struct Case {
        const char* name;
        SCARDHANDLE handle_base;
    };
    // Two cases clash by name and two by handle: 6149 is 6144 + 5, the handle of the powered I2C
    // device at address 5.
    const Case cases[] = {{"grid001", 0x10000}, {"i2c005", 0x10000}, {"Card Reader", 5121}, {"Card Reader", 6149}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " from handle " + std::to_string(c.handle_base));
        TempDir dir;
        brix::test::FakeReader r;
        r.name = c.name;
        // Differs from the 90 00 of an I2C slot, so the answer shows who served the command.
        r.answer = [](const Bytes&) { return Bytes{0x6A, 0x82}; };
        brix::test::reset_fake_readers({r}, c.handle_base);
        auto st = brix::test::load_and_enumerate(
            dir, {{"config.txt", "enable_plix no\nis_external_grid yes\ni2c_max_devices 1\ni2c_first_adr 5\n"}});
        // The grid slot, the I2C device, then the PC/SC reader.
        ASSERT_EQ(st->slot_table.usable_count(), 3);
        // The third usable slot has index 2, which is the index passed to the operations below.
        ASSERT_EQ(st->slot_table.usable(2), 2);
        const brix::PowerOnResult on = brix::slot_power_on(*st, 2, 4);
        EXPECT_EQ(on, brix::PowerOnResult::kPoweredOn);
        // Leaves only this case, so the remaining ones still run; without power the checks below
        // would just repeat the failure.
        if (on != brix::PowerOnResult::kPoweredOn) continue;
        const brix::Slot& s = st->slot_table.at(2);
        EXPECT_EQ(to_hex(Bytes(s.atr, s.atr + s.atr_len)), "3B024142");
        Bytes cmd = hex("00A4040000"), rsp(64);
        size_t len = rsp.size();
        EXPECT_EQ(brix::slot_transmit(*st, 2, cmd.data(), cmd.size(), rsp.data(), &len, nullptr, nullptr, 4),
                  brix::TransmitResult::kAnswered);
        EXPECT_EQ(to_hex(Bytes(rsp.data(), rsp.data() + len)), "6A82");
        EXPECT_EQ(brix::test::fake_reader(0).commands.size(), 1u);
        EXPECT_EQ(brix::slot_power_off(*st, 2, 4), brix::PowerOffResult::kPoweredOff);
        EXPECT_EQ(brix::test::fake_reader(0).open_handles, 0);
    }
}

TEST_F(SlotOps, ProbeReadsAttributesAndBindings) {
    brix::test::FakeReader r;
    r.atr = hex("3B07736573696D3031");  // historical bytes "sesim01"
    r.vendor = "ACME";
    r.ifd_type = "ACME Reader";
    start(r, "use_sen_as_cardsn yes\n");
    dir_.write("type.txt", "\"ACME Reader\"\n");
    dir_.write("readersn.txt", "42-A 77 \"ACME Reader\"\n");
    dir_.write("cardsn.txt", "sesim01 55\n");
    // Loaded a second time because the type and binding files were written after start() had built
    // its state; the new state replaces that one.
    st_ = brix::test::load_and_enumerate(dir_, {{"config.txt", "enable_plix no\nuse_sen_as_cardsn yes\n"}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(brix::slot_probe(*st_, 0, nullptr, nullptr, false), brix::ProbeResult::kIdentified);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Vendor: ACME\nType: ACME Reader\n$SN: 42-A\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SEID= 55, for reader# 000, CardSN= sesim01\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SEID= 77, for reader# 000, ReaderSN= 42-A\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SEN= sesim01, AID= , for reader# 000\n"), std::string::npos) << out;
    // The card binding and the reader binding are both in force after one probe, and both lead to
    // reader 0.
    EXPECT_EQ(st_->seids.reader(st_->seids.find("55")), 0);
    EXPECT_EQ(st_->seids.reader(st_->seids.find("77")), 0);
    // A probe claims nothing for later: the slot ends unpowered and the connection is closed.
    EXPECT_EQ(st_->slot_table.at(0).powered, 0);
    EXPECT_EQ(brix::test::fake_reader(0).open_handles, 0);
}

TEST_F(SlotOps, ProbeFailureReleasesTheConnection) {
    start(brix::test::FakeReader{});
    brix::test::fake_reader(0).fail_status = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(brix::slot_probe(*st_, 0, nullptr, nullptr, false), brix::ProbeResult::kNoCard);
    // Ends the capture and drops the text; only the state left behind matters here.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(st_->slot_table.at(0).handle, 0);
    EXPECT_EQ(brix::test::fake_reader(0).open_handles, 0);
}

struct AtrCase {
    const char* atr;
    // What atr_parse returns. Negative values are errors; among the cases here, 0 goes with an ATR
    // without a check byte and 1 with one that ends in a correct check byte.
    int result;
    // In the cases here, 1 where the ATR has no TD1 and 0 where TD1 names T=0. Compared only when
    // result is not negative, as is hist.
    int first_protocol;
    const char* hist;
};

// Test names show the ATR, not the bytes of the case.
void PrintTo(const AtrCase& c, std::ostream* os) {
    *os << (*c.atr ? c.atr : "empty");
}

class AtrTable : public testing::TestWithParam<AtrCase> {};

TEST_P(AtrTable, Parses) {
    Bytes atr = hex(GetParam().atr);
    brix::AtrInterface itf;
    EXPECT_EQ(brix::atr_parse(atr.data(), atr.size(), &itf), GetParam().result);
    if (GetParam().result >= 0) {
        EXPECT_EQ(itf.first_protocol, GetParam().first_protocol);
        const uint8_t* h = nullptr;
        size_t n = brix::atr_historical(atr.data(), atr.size(), &h);
        // The check byte is not part of the historical bytes: 3B8180014A4A gives 4A once, not
        // twice.
        EXPECT_EQ(to_hex(Bytes(h, h + n)), GetParam().hist);
    }
}

// The check byte makes the XOR of everything after 3B zero: 81, 80, 01 and 4A combine to 4A, so 4A
// passes and 4B fails. In 3BF1 the F announces four interface bytes and the 1 one historical byte,
// but only two bytes follow. 3B02 announces two bytes and three follow.
INSTANTIATE_TEST_SUITE_P(Cases, AtrTable,
                         testing::Values(AtrCase{"3B0773657369", -1, 0, ""},  // too short for K = 7
                                         AtrCase{"3B06"
                                                 "6B6579303035",
                                                 0, 1, "6B6579303035"},  // no interface bytes
                                         AtrCase{"3B8180014A"
                                                 "4A",
                                                 1, 0, "4A"},  // TD1 T=0, TD2 T=1, TCK
                                         AtrCase{"3B8180014A"
                                                 "4B",
                                                 -10, 0, ""},  // wrong check byte
                                         AtrCase{"3B11"
                                                 "96"
                                                 "41",
                                                 0, 1, "41"},                     // TA1 only
                                         AtrCase{"3B80808080800141", -2, 0, ""},  // five indicator levels
                                         AtrCase{"3BF1"
                                                 "11"
                                                 "41",
                                                 -3, 0, ""},  // announces more than there is
                                         AtrCase{"3B02"
                                                 "AA"
                                                 "4142",
                                                 -4, 0, ""},  // byte left over
                                         AtrCase{"3B8F8001804F0CA0000003060300030000000068", 1, 0,
                                                 "804F0CA00000030603000300000000"}));

}  // namespace
