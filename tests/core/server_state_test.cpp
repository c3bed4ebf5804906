// Two servers in one process hold nothing in common: what one reads, binds, powers or
// counts, the other does not see. A table that slipped back into a process-wide variable
// would show here.
#include "core/server_state.h"

#include <gtest/gtest.h>

#include "core/reader.h"
#include "tests/core/core_fixture.h"

namespace {

using brix::test::TempDir;

TEST(ServerState, TwoStatesShareNothing) {
    brix::test::FakeReader reader;
    reader.name = "Reader A";
    brix::test::reset_fake_readers({reader});
    TempDir dir_one, dir_two;
    auto one = brix::test::load_and_enumerate(
        dir_one,
        {{"config.txt", "secure_element_index yes\nrestricted_seid_list yes\n"}, {"users.txt", "alice all\n"}});
    auto two = brix::test::load_and_enumerate(dir_two, {{"config.txt", "secure_element_index no\n"}});

    EXPECT_NE(one->config_dir, two->config_dir);
    EXPECT_TRUE(one->settings.restricted_seid_list);
    EXPECT_FALSE(two->settings.restricted_seid_list);
    // The index SEIDs are bound in the first server only.
    EXPECT_EQ(one->seids.reader(one->seids.find("0")), 0);
    EXPECT_EQ(two->seids.find("0"), -1);
    // Both list the one reader, each in its own table.
    ASSERT_EQ(one->slot_table.usable_count(), 1);
    ASSERT_EQ(two->slot_table.usable_count(), 1);

    ASSERT_EQ(brix::slot_power_on(*one, 0, 5), brix::PowerOnResult::kPoweredOn);
    EXPECT_EQ(one->slot_table.at(0).owner, 5);
    EXPECT_EQ(two->slot_table.at(0).owner, -1);
    EXPECT_EQ(two->slot_table.at(0).powered, 0);
    EXPECT_EQ(brix::slot_release_session(*two, 5), 0);
    EXPECT_EQ(brix::slot_release_session(*one, 5), 1);

    // Session numbers and counts are each server's own.
    EXPECT_EQ(one->sessions.open_session(), 1);
    EXPECT_EQ(one->sessions.open_session(), 2);
    EXPECT_EQ(two->sessions.open_session(), 1);
    EXPECT_EQ(two->sessions.open_count(), 1);
    EXPECT_EQ(one->sessions.open_count(), 2);

    // Stopping one server leaves the other running.
    one->run.request_stop();
    EXPECT_FALSE(one->run.running());
    EXPECT_TRUE(two->run.running());
}

}  // namespace
