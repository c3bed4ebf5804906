#include "core/slots.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/access.h"
#include "core/settings.h"
#include "tests/core/core_fixture.h"

using brix::g_slots;
using brix::seid_find;
using brix::seid_reader;
using brix::test::TempDir;

namespace {

brix::test::FakeReader card(const std::string& name, bool present = true) {
    brix::test::FakeReader r;
    r.name = name;
    r.card_present = present;
    return r;
}

int reader_of(const char* seid) {
    return seid_reader(seid_find(seid));
}

TEST(Enumeration, GridAndPcscSeids) {
    TempDir dir;
    brix::test::reset_fake_readers({card("Reader A"), card("Reader B")});
    brix::test::load_and_enumerate(dir, {{"config.txt", "is_external_grid yes\n"}});
    ASSERT_EQ(g_slots.usable_count(), 3);
    EXPECT_EQ(reader_of("1010"), 0);
    EXPECT_EQ(reader_of("0"), 0);
    EXPECT_EQ(reader_of("1"), 1);
    EXPECT_EQ(reader_of("2"), 2);
    EXPECT_EQ(reader_of("999"), 1);
    EXPECT_STREQ(g_slots.reader_name(0), "grid001");
    EXPECT_STREQ(g_slots.reader_name(2), "Reader B");
    EXPECT_EQ(g_slots.at(2).channel, 4);
}

TEST(Enumeration, SinglePcscReaderIsAlso999) {
    TempDir dir;
    brix::test::reset_fake_readers({card("Only")});
    brix::test::load_and_enumerate(dir, {{"config.txt", "enable_plix no\n"}});
    EXPECT_EQ(reader_of("0"), 0);
    EXPECT_EQ(reader_of("999"), 0);
}

TEST(Enumeration, OnlyGridSlots999NamesTheFirst) {
    TempDir dir;
    brix::test::reset_fake_readers({});
    brix::test::load_and_enumerate(dir, {{"config.txt", "is_external_grid yes\ngrid_max_slots 2\n"}});
    EXPECT_EQ(reader_of("999"), 0);
}

TEST(Enumeration, ReaderWithoutCardGetsNoSlotNumber) {
    TempDir dir;
    brix::test::reset_fake_readers({card("Empty", false), card("Full")});
    brix::test::load_core(dir, {{"config.txt", "i2c_max_devices 1\ni2c_first_adr 5\n"}});
    testing::internal::CaptureStdout();
    brix::reader_enumerate();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("r#1 Empty\n"), std::string::npos);
    EXPECT_NE(out.find("r#0 i2c005\n"), std::string::npos);
    ASSERT_EQ(g_slots.usable_count(), 2);
    EXPECT_EQ(g_slots.usable(1), 2);
    EXPECT_EQ(g_slots.at(2).slot_number, 1);
    EXPECT_EQ(g_slots.at(1).slot_number, -1);
    EXPECT_EQ(reader_of("1005"), 0);
    EXPECT_EQ(reader_of("0"), 0);
    EXPECT_EQ(reader_of("1"), 2);
    EXPECT_EQ(reader_of("999"), 0);
    // Every connection of the listing is closed again, the last one unpowered.
    EXPECT_EQ(brix::test::fake_reader(1).open_handles, 0);
    EXPECT_EQ(brix::test::fake_reader(1).dispositions.back(), static_cast<DWORD>(SCARD_UNPOWER_CARD));
    EXPECT_EQ(brix::test::fake_contexts_open(), 0);
}

TEST(Enumeration, I2cAddressZeroGetsNoSlot) {
    TempDir dir;
    brix::test::reset_fake_readers({card("Full")});
    brix::test::load_core(dir, {{"config.txt", "i2c_max_devices 3\ni2c_first_adr 5 0 7\n"}});
    testing::internal::CaptureStdout();
    brix::reader_enumerate();
    std::string out = testing::internal::GetCapturedStdout();
    // Listed, but no slot and no SEID.
    EXPECT_NE(out.find("** r#1 i2c000: I2C address 0 cannot be used, no slot\n"), std::string::npos) << out;
    EXPECT_NE(out.find("r#1 i2c000\n"), std::string::npos);
    EXPECT_EQ(g_slots.reader_count(), 4);
    ASSERT_EQ(g_slots.usable_count(), 3);
    EXPECT_EQ(g_slots.at(1).slot_number, -1);
    EXPECT_EQ(seid_find("1000"), -1);
    // The slots after it keep dense numbers and their SEIDs.
    EXPECT_EQ(g_slots.at(2).slot_number, 1);
    EXPECT_EQ(g_slots.usable(1), 2);
    EXPECT_EQ(reader_of("1007"), 2);
    EXPECT_EQ(reader_of("1"), 2);
    EXPECT_EQ(reader_of("2"), 3);
    EXPECT_EQ(g_slots.at(3).slot_number, 2);
}

TEST(Enumeration, BuildRulesDecideWhichHandlesCount) {
    TempDir dir;
    // The platform build wants a reader that takes an exclusive power cycle.
    auto refusing = card("Shared");
    refusing.refuse_exclusive_reconnect = true;
    brix::test::reset_fake_readers({refusing, card("Fine")});
    brix::test::load_and_enumerate(dir, {{"config.txt", "enable_plix no\n"}}, brix::kPlatformBuild);
    EXPECT_EQ(g_slots.usable_count(), 1);
    EXPECT_EQ(g_slots.usable(0), 1);

    // The console build takes only virtual reader handles.
    brix::test::reset_fake_readers({card("Outside"), card("Virtual")}, 1024);
    brix::test::load_and_enumerate(dir, {{"config.txt", "is_external_grid no\n"}}, brix::kConsoleBuild);
    EXPECT_EQ(g_slots.usable_count(), 2);
    brix::test::reset_fake_readers({card("Outside")}, 5000);
    brix::test::load_and_enumerate(dir, {{"config.txt", "is_external_grid no\n"}}, brix::kConsoleBuild);
    EXPECT_EQ(g_slots.usable_count(), 0);
}

TEST(Enumeration, ListingFailureLeavesGridAndI2c) {
    TempDir dir;
    brix::test::reset_fake_readers({card("X")});
    brix::test::set_fake_list_fails(true);
    brix::test::load_and_enumerate(dir, {{"config.txt", "is_external_grid yes\ni2c_max_devices 2\ni2c_first_adr 8\n"}});
    EXPECT_EQ(g_slots.reader_count(), 3);
    EXPECT_EQ(reader_of("1009"), 2);
    EXPECT_EQ(reader_of("999"), 1);
}

TEST(Enumeration, MoreReadersThanTheTableHolds) {
    TempDir dir;
    std::vector<brix::test::FakeReader> many;
    for (int i = 0; i < 230; ++i) many.push_back(card("R" + std::to_string(i)));
    brix::test::reset_fake_readers(many);
    brix::test::load_and_enumerate(dir, {{"config.txt", "enable_plix no\n"}});
    EXPECT_EQ(g_slots.reader_count(), brix::kMaxReaders);
    EXPECT_EQ(g_slots.usable_count(), brix::kMaxReaders);
}

TEST(SeidTable, ExactTextsLimitsAndUsers) {
    TempDir dir;
    brix::test::reset_fake_readers({card("A"), card("B")});
    brix::test::load_and_enumerate(
        dir, {{"config.txt", "enable_plix no\n"}, {"users.txt", "alice all\nbob 2 1 01\ncarol 3 7\n"}});
    // "01" is not "1".
    const brix::AccessRef tables = brix::access_tables();
    const brix::AccessTables& t = *tables;
    int idx = 0;
    EXPECT_EQ(brix::seid_resolve(t, "1", 1, &idx), 1);
    EXPECT_EQ(brix::seid_resolve(t, "01", 1, &idx), -1);  // named for bob, never bound
    EXPECT_GE(idx, 0);
    EXPECT_EQ(brix::seid_resolve(t, "0", 1, &idx), -1);  // not bob's
    EXPECT_EQ(idx, -1);
    EXPECT_EQ(brix::seid_resolve(t, "0", 0, &idx), 0);    // alice has all
    EXPECT_EQ(brix::seid_resolve(t, "1", -1, &idx), -1);  // unknown user
    EXPECT_EQ(brix::seid_for_user(t, 2, "7"), brix::seid_find("7"));

    brix::seid_list_build();
    EXPECT_STREQ(brix::seid_list_text(), "1 0 999 ");  // table order
    char out[64];
    int room = sizeof out;
    EXPECT_EQ(brix::seid_list_for_user(t, 0, out, &room), 9);
    EXPECT_STREQ(out, "1 0 999  ");
    EXPECT_EQ(room, 64 - 10);
    room = sizeof out;
    EXPECT_EQ(brix::seid_list_for_user(t, 1, out, &room), 2);
    EXPECT_STREQ(out, "1 ");
    room = sizeof out;
    EXPECT_EQ(brix::seid_list_for_user(t, -1, out, &room), -1);
    // A room too small for the list gives an empty text, never more.
    char tiny[4];
    room = sizeof tiny;
    EXPECT_EQ(brix::seid_list_for_user(t, 0, tiny, &room), 0);
    EXPECT_STREQ(tiny, "");
}

TEST(SeidTable, RefusesBeyondItsLimits) {
    brix::seid_table_clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(brix::seid_add_or_find(std::string(64, 's')), -1);
    EXPECT_EQ(brix::seid_add_or_find(std::string(63, 's')), 0);
    for (int i = 1; i < brix::kMaxSeids; ++i) ASSERT_EQ(brix::seid_add_or_find(std::to_string(i)), i);
    EXPECT_EQ(brix::seid_add_or_find("one-too-many"), -1);
    EXPECT_EQ(brix::seid_add_or_find("5"), 5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SEID table full"), std::string::npos);
    EXPECT_EQ(brix::seid_count(), brix::kMaxSeids);
    // A full table finds every text at its own entry, and nothing else.
    for (int i = 1; i < brix::kMaxSeids; ++i) ASSERT_EQ(seid_find(std::to_string(i)), i);
    EXPECT_EQ(seid_find(std::string(63, 's')), 0);
    for (const std::string& absent : {std::string(62, 's'), std::string("01"), std::string("5\0", 2),
                                      std::string("one-too-many"), std::string(), std::string(200, '1')})
        EXPECT_EQ(seid_find(absent), -1) << absent;
    brix::seid_table_clear();
    EXPECT_EQ(seid_find("5"), -1);
}

TEST(SenRows, FindBySenNeedsTheWholeName) {
    TempDir dir;
    brix::test::reset_fake_readers({card("A")});
    brix::test::load_and_enumerate(dir, {{"config.txt", "enable_plix no\n"}});
    std::memcpy(g_slots.at(0).sen, "sesim01", 8);
    g_slots.at(0).sen_len = 7;
    EXPECT_EQ(brix::slot_find_by_sen("sesim01", 7), 0);
    EXPECT_EQ(brix::slot_find_by_sen("sesim0", 6), -1);
    EXPECT_EQ(brix::slot_find_by_sen("", 0), -1);
    EXPECT_STREQ(brix::slot_sen(0), "sesim01");
    EXPECT_EQ(brix::slot_sen(1), nullptr);
    EXPECT_EQ(brix::slot_sen(200), nullptr);
    EXPECT_EQ(brix::slot_aid(200), nullptr);
}

}  // namespace

// An index outside the table names no slot: get() says so and at() and lock() throw,
// where they used to hand out slot 0 and so act on another reader's card.
TEST(SlotTable, AnIndexOutsideTheTableNamesNoSlot) {
    for (int bad : {-1, brix::kMaxReaders, brix::kMaxReaders + 7}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(brix::g_slots.get(bad), nullptr);
        EXPECT_THROW(brix::g_slots.at(bad), std::out_of_range);
        EXPECT_THROW(brix::g_slots.lock(bad), std::out_of_range);
    }
    EXPECT_EQ(&brix::g_slots.at(brix::kMaxReaders - 1), brix::g_slots.get(brix::kMaxReaders - 1));
}
