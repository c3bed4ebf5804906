/*
 * Checks how enumeration fills the slot table and the SEID table, and how lookups behave at the
 * edges of both. An enumeration test installs fake readers, writes config text into a temporary
 * folder, enumerates, then follows SEID texts to indexes in the slot table. Two numberings run
 * side by side: the table index, which every listed reader has, and the dense slot number, which
 * only usable readers get and which also serves as a SEID. The fake readers are global state, so
 * they are reset before each state is loaded.
 */
#include "core/slots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/access.h"
#include "core/settings.h"
#include "tests/core/core_fixture.h"

using brix::test::TempDir;

namespace {

brix::test::FakeReader card(const std::string& name, bool present = true) {
    brix::test::FakeReader r;
    r.name = name;
    r.card_present = present;
    return r;
}

// Goes through both tables: find() turns the text into a SEID entry, and reader() turns that entry
// into a slot table index. The result is the index, not the slot number; the two differ as soon as
// an earlier reader is unusable.
int reader_of(const brix::ServerState& st, const char* seid) {
    return st.seids.reader(st.seids.find(seid));
}

TEST(Enumeration, GridAndPcscSeids) {
    TempDir dir;
    brix::test::reset_fake_readers({card("Reader A"), card("Reader B")});
    auto st = brix::test::load_and_enumerate(dir, {{"config.txt", "is_external_grid yes\n"}});
    ASSERT_EQ(st->slot_table.usable_count(), 3);
    EXPECT_EQ(reader_of(*st, "1010"), 0);
    EXPECT_EQ(reader_of(*st, "0"), 0);
    EXPECT_EQ(reader_of(*st, "1"), 1);
    EXPECT_EQ(reader_of(*st, "2"), 2);
    // The grid slot holds index 0 and the PC/SC readers follow it. 999 passes over the grid slot
    // and names the first reader after it.
    EXPECT_EQ(reader_of(*st, "999"), 1);
    EXPECT_STREQ(st->slot_table.reader_name(0), "grid001");
    EXPECT_STREQ(st->slot_table.reader_name(2), "Reader B");
    EXPECT_EQ(st->slot_table.at(2).channel, 4);
}

TEST(Enumeration, SinglePcscReaderIsAlso999) {
    TempDir dir;
    brix::test::reset_fake_readers({card("Only")});
    auto st = brix::test::load_and_enumerate(dir, {{"config.txt", "enable_plix no\n"}});
    EXPECT_EQ(reader_of(*st, "0"), 0);
    EXPECT_EQ(reader_of(*st, "999"), 0);
}

TEST(Enumeration, OnlyGridSlots999NamesTheFirst) {
    TempDir dir;
    brix::test::reset_fake_readers({});
    auto st = brix::test::load_and_enumerate(dir, {{"config.txt", "is_external_grid yes\ngrid_max_slots 2\n"}});
    // With no reader of another kind to prefer, 999 falls back to the first grid slot.
    EXPECT_EQ(reader_of(*st, "999"), 0);
}

TEST(Enumeration, ReaderWithoutCardGetsNoSlotNumber) {
    TempDir dir;
    brix::test::reset_fake_readers({card("Empty", false), card("Full")});
    // Loading and enumerating are separate steps here, so that the capture holds the output of
    // reader_enumerate() alone.
    auto st = brix::test::load_core(dir, {{"config.txt", "i2c_max_devices 1\ni2c_first_adr 5\n"}});
    testing::internal::CaptureStdout();
    brix::reader_enumerate(*st);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("r#1 Empty\n"), std::string::npos);
    EXPECT_NE(out.find("r#0 i2c005\n"), std::string::npos);
    ASSERT_EQ(st->slot_table.usable_count(), 2);
    // The table is i2c005 at index 0, Empty at 1 and Full at 2. usable() skips Empty, so position
    // 1 gives index 2, and Full gets slot number 1 and SEID "1".
    EXPECT_EQ(st->slot_table.usable(1), 2);
    EXPECT_EQ(st->slot_table.at(2).slot_number, 1);
    EXPECT_EQ(st->slot_table.at(1).slot_number, -1);
    // An I2C slot has a second SEID, 1000 plus its address: address 5 gives "1005".
    EXPECT_EQ(reader_of(*st, "1005"), 0);
    EXPECT_EQ(reader_of(*st, "0"), 0);
    EXPECT_EQ(reader_of(*st, "1"), 2);
    EXPECT_EQ(reader_of(*st, "999"), 0);
    // Every connection of the listing is closed again, the last one unpowered.
    EXPECT_EQ(brix::test::fake_reader(1).open_handles, 0);
    EXPECT_EQ(brix::test::fake_reader(1).dispositions.back(), static_cast<DWORD>(SCARD_UNPOWER_CARD));
    EXPECT_EQ(brix::test::fake_contexts_open(), 0);
}

TEST(Enumeration, I2cAddressZeroGetsNoSlot) {
    TempDir dir;
    brix::test::reset_fake_readers({card("Full")});
    // Addresses 5, 0 and 7 take indexes 0, 1 and 2, and the PC/SC reader takes 3. Without a slot
    // for address 0 the slot numbers run 0, -1, 1, 2.
    auto st = brix::test::load_core(dir, {{"config.txt", "i2c_max_devices 3\ni2c_first_adr 5 0 7\n"}});
    testing::internal::CaptureStdout();
    brix::reader_enumerate(*st);
    std::string out = testing::internal::GetCapturedStdout();
    // Listed, but no slot and no SEID.
    EXPECT_NE(out.find("** r#1 i2c000: I2C address 0 cannot be used, no slot\n"), std::string::npos) << out;
    EXPECT_NE(out.find("r#1 i2c000\n"), std::string::npos);
    EXPECT_EQ(st->slot_table.reader_count(), 4);
    ASSERT_EQ(st->slot_table.usable_count(), 3);
    EXPECT_EQ(st->slot_table.at(1).slot_number, -1);
    EXPECT_EQ(st->seids.find("1000"), -1);
    // The slots after it keep dense numbers and their SEIDs.
    EXPECT_EQ(st->slot_table.at(2).slot_number, 1);
    EXPECT_EQ(st->slot_table.usable(1), 2);
    EXPECT_EQ(reader_of(*st, "1007"), 2);
    EXPECT_EQ(reader_of(*st, "1"), 2);
    EXPECT_EQ(reader_of(*st, "2"), 3);
    EXPECT_EQ(st->slot_table.at(3).slot_number, 2);
}

TEST(Enumeration, BuildRulesDecideWhichHandlesCount) {
    TempDir dir;
    // The platform build wants a reader that takes an exclusive power cycle.
    auto refusing = card("Shared");
    refusing.refuse_exclusive_reconnect = true;
    brix::test::reset_fake_readers({refusing, card("Fine")});
    auto st = brix::test::load_and_enumerate(dir, {{"config.txt", "enable_plix no\n"}}, brix::kPlatformBuild);
    // Shared stays in the table at index 0 but is not usable, so the first usable position gives
    // index 1.
    EXPECT_EQ(st->slot_table.usable_count(), 1);
    EXPECT_EQ(st->slot_table.usable(0), 1);

    // The console build takes only virtual reader handles.
    brix::test::reset_fake_readers({card("Outside"), card("Virtual")}, 1024);
    st = brix::test::load_and_enumerate(dir, {{"config.txt", "is_external_grid no\n"}}, brix::kConsoleBuild);
    EXPECT_EQ(st->slot_table.usable_count(), 2);
    // Only the second argument makes the difference: 1024 above leaves both readers usable, 5000
    // leaves none. The test tries one value on each side and does not fix the bound between them.
    brix::test::reset_fake_readers({card("Outside")}, 5000);
    st = brix::test::load_and_enumerate(dir, {{"config.txt", "is_external_grid no\n"}}, brix::kConsoleBuild);
    EXPECT_EQ(st->slot_table.usable_count(), 0);
}

TEST(Enumeration, ListingFailureLeavesGridAndI2c) {
    TempDir dir;
    brix::test::reset_fake_readers({card("X")});
    brix::test::set_fake_list_fails(true);
    auto st = brix::test::load_and_enumerate(
        dir, {{"config.txt", "is_external_grid yes\ni2c_max_devices 2\ni2c_first_adr 8\n"}});
    // One grid slot and two I2C slots remain, and X is missing. A single first address counts
    // upwards, so 8 gives addresses 8 and 9, and "1009" is index 2.
    EXPECT_EQ(st->slot_table.reader_count(), 3);
    EXPECT_EQ(reader_of(*st, "1009"), 2);
    EXPECT_EQ(reader_of(*st, "999"), 1);
}

TEST(Enumeration, MoreReadersThanTheTableHolds) {
    TempDir dir;
    std::vector<brix::test::FakeReader> many;
    // The count must stay above kMaxReaders, or the table is never asked to cut the list off.
    for (int i = 0; i < 230; ++i) many.push_back(card("R" + std::to_string(i)));
    brix::test::reset_fake_readers(many);
    auto st = brix::test::load_and_enumerate(dir, {{"config.txt", "enable_plix no\n"}});
    EXPECT_EQ(st->slot_table.reader_count(), brix::kMaxReaders);
    EXPECT_EQ(st->slot_table.usable_count(), brix::kMaxReaders);
}

TEST(SeidTable, ExactTextsLimitsAndUsers) {
    TempDir dir;
    brix::test::reset_fake_readers({card("A"), card("B")});
    auto st = brix::test::load_and_enumerate(
        dir, {{"config.txt", "enable_plix no\n"}, {"users.txt", "alice all\nbob 2 1 01\ncarol 3 7\n"}});
    // "01" is not "1".
    const brix::AccessRef tables = brix::access_tables();
    // t only refers to what the handle gives access to, so the handle stays in a named variable
    // for as long as t is used.
    const brix::AccessTables& t = *tables;
    int idx = 0;
    EXPECT_EQ(st->seids.resolve(t, "1", 1, &idx), 1);
    // A result of -1 has two causes that idx tells apart: here the entry exists but no reader is
    // bound to it, while for "0" below the user may not use the SEID and idx is -1 too.
    EXPECT_EQ(st->seids.resolve(t, "01", 1, &idx), -1);  // named for bob, never bound
    EXPECT_GE(idx, 0);
    EXPECT_EQ(st->seids.resolve(t, "0", 1, &idx), -1);  // not bob's
    EXPECT_EQ(idx, -1);
    EXPECT_EQ(st->seids.resolve(t, "0", 0, &idx), 0);    // alice has all
    EXPECT_EQ(st->seids.resolve(t, "1", -1, &idx), -1);  // unknown user
    EXPECT_EQ(st->seids.for_user(t, 2, "7"), st->seids.find("7"));

    st->seids.list_build();
    // "1" comes before "0" because users.txt already entered it before enumeration bound the
    // readers. "01" has an entry but no reader, so the list leaves it out.
    EXPECT_STREQ(st->seids.list_text(), "1 0 999 ");  // table order
    char out[64];
    int room = sizeof out;
    // The list text is 8 characters and a user with all SEIDs gets one more space, hence 9. room
    // goes in as the buffer size and comes back less 10, the 9 characters and the terminator, so
    // it must be set again before each call.
    EXPECT_EQ(st->seids.list_for_user(t, 0, out, &room), 9);
    EXPECT_STREQ(out, "1 0 999  ");
    EXPECT_EQ(room, 64 - 10);
    room = sizeof out;
    EXPECT_EQ(st->seids.list_for_user(t, 1, out, &room), 2);
    EXPECT_STREQ(out, "1 ");
    room = sizeof out;
    EXPECT_EQ(st->seids.list_for_user(t, -1, out, &room), -1);
    // A room too small for the list gives an empty text, never more.
    char tiny[4];
    room = sizeof tiny;
    // 0 means the list did not fit, as opposed to -1 for an unknown user. "1 0" would fit in 4
    // bytes, but a partial list is not given.
    EXPECT_EQ(st->seids.list_for_user(t, 0, tiny, &room), 0);
    EXPECT_STREQ(tiny, "");
}

TEST(SeidTable, RefusesBeyondItsLimits) {
    auto seids = std::make_unique<brix::SeidTable>();
    testing::internal::CaptureStdout();
    // The longest text accepted is 63 characters. The refused one takes no entry, so the next text
    // still gets index 0.
    EXPECT_EQ(seids->add_or_find(std::string(64, 's')), -1);
    EXPECT_EQ(seids->add_or_find(std::string(63, 's')), 0);
    // Each text is its own index as a number, which lets the lookups below check every entry
    // without a second list.
    for (int i = 1; i < brix::kMaxSeids; ++i) ASSERT_EQ(seids->add_or_find(std::to_string(i)), i);
    EXPECT_EQ(seids->add_or_find("one-too-many"), -1);
    // A full table refuses only new texts; one it already holds is still found.
    EXPECT_EQ(seids->add_or_find("5"), 5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SEID table full"), std::string::npos);
    EXPECT_EQ(seids->count(), brix::kMaxSeids);
    // A full table finds every text at its own entry, and nothing else.
    for (int i = 1; i < brix::kMaxSeids; ++i) ASSERT_EQ(seids->find(std::to_string(i)), i);
    EXPECT_EQ(seids->find(std::string(63, 's')), 0);
    // The near misses are a prefix of a stored text, a leading zero, an embedded NUL that a C
    // string comparison would take for "5", the refused text, an empty text and one over the
    // length limit.
    for (const std::string& absent : {std::string(62, 's'), std::string("01"), std::string("5\0", 2),
                                      std::string("one-too-many"), std::string(), std::string(200, '1')})
        EXPECT_EQ(seids->find(absent), -1) << absent;
    seids->clear();
    EXPECT_EQ(seids->find("5"), -1);
}

TEST(SenRows, FindBySenNeedsTheWholeName) {
    TempDir dir;
    brix::test::reset_fake_readers({card("A")});
    auto st = brix::test::load_and_enumerate(dir, {{"config.txt", "enable_plix no\n"}});
    // Copies the 7 characters and the terminator, while sen_len counts only the characters. Both
    // are needed: the search is given a length, and sen() is read as a C string.
    std::memcpy(st->slot_table.at(0).sen, "sesim01", 8);
    st->slot_table.at(0).sen_len = 7;
    EXPECT_EQ(st->slot_table.find_by_sen("sesim01", 7), 0);
    EXPECT_EQ(st->slot_table.find_by_sen("sesim0", 6), -1);
    EXPECT_EQ(st->slot_table.find_by_sen("", 0), -1);
    EXPECT_STREQ(st->slot_table.sen(0), "sesim01");
    // Index 1 lies inside the table but has no reader, and gives a null pointer just as index 200
    // does.
    EXPECT_EQ(st->slot_table.sen(1), nullptr);
    EXPECT_EQ(st->slot_table.sen(200), nullptr);
    EXPECT_EQ(st->slot_table.aid(200), nullptr);
}

}  // namespace

// An index outside the table names no slot: get() says so and at() and lock() throw,
// where they used to hand out slot 0 and so act on another reader's card.
TEST(SlotTable, AnIndexOutsideTheTableNamesNoSlot) {
    auto slots = std::make_unique<brix::SlotTable>();
    for (int bad : {-1, brix::kMaxReaders, brix::kMaxReaders + 7}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(slots->get(bad), nullptr);
        EXPECT_THROW(slots->at(bad), std::out_of_range);
        EXPECT_THROW(slots->lock(bad), std::out_of_range);
    }
    // The last index is valid even though nothing was enumerated: the limit is the table's
    // capacity, not the number of readers in it. Comparing addresses shows that both calls reach
    // the same slot.
    EXPECT_EQ(&slots->at(brix::kMaxReaders - 1), slots->get(brix::kMaxReaders - 1));
}
