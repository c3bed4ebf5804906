// Session numbers go on from the session logs an earlier run left in trace_dir.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/server.h"
#include "core/session_limits.h"
#include "tests/core/core_fixture.h"

using brix::test::TempDir;

namespace {

TEST(SessionCounter, GoesOnFromTheHighestSessionLog) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::string stem;  // trace_dir is the folder plus this
        int counter;
    };
    const Case cases[] = {
        {"no logs", {"config.txt"}, "", 0},
        {"both services count", {"plix_log_3.txt", "sorvane_log_10.txt", "plix_log_9.txt"}, "", 10},
        {"only plain numbered logs",
         {"plix_log_4.txt", "plix_log_99.txt.1", "plix_log_x.txt", "plix_log_.txt", "plix_log_-7.txt",
          "plix_log_12a.txt", "other_log_50.txt", "plix_log_1234567890.txt", "xplix_log_60.txt"},
         "",
         4},
        {"a name stem in trace_dir", {"run_plix_log_7.txt", "plix_log_20.txt", "run_sorvane_log_8.txt"}, "run_", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const std::string& f : c.files) dir.write(f, "x");
        brix::SessionCounts counts;
        counts.continue_from(77);
        EXPECT_EQ(brix::session_counter_continue(counts, dir.path() + c.stem), c.counter);
        EXPECT_EQ(counts.counter(), c.counter);
    }
    // A trace_dir that is not there starts from 1, as a first run does.
    brix::SessionCounts counts;
    EXPECT_EQ(brix::session_counter_continue(counts, "/nonexistent/brix/"), 0);
    EXPECT_EQ(counts.open_session(), 1);
}

}  // namespace
