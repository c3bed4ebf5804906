#include "common/plix_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using brix::PlixLineCheck;

// The same lines read both ways: what a server writes comes out the same, and each
// check refuses or takes the odd ones that it has always refused or taken.
TEST(PlixWire, ReplyLinesReadExactlyOrTolerantly) {
    struct Reading {
        bool ok;
        char sign;
        int code, number;
        const char* text;
        const char* whole;
    };
    const Reading kNo = {false, 0, 0, 0, "", nullptr};
    const struct {
        std::string line;
        Reading exact, tolerant;
    } cases[] = {
        {"+006 001 9000", {true, '+', 6, 1, "9000", "+006 001 9000"}, {true, '+', 6, 1, "9000", "+006 001 9000"}},
        {"-908 001 POWERON SEID 7 system error",
         {true, '-', 908, 1, "POWERON SEID 7 system error", "-908 001 POWERON SEID 7 system error"},
         {true, '-', 908, -1, "", "-908 001 POWERON SEID 7 system error"}},
        {"+012 1000", {true, '+', 12, 1000, "", "+012 1000"}, {true, '+', 12, 1000, "", "+012 1000"}},
        {"+006 001  two blanks", {true, '+', 6, 1, " two blanks", nullptr}, {true, '+', 6, 1, " two blanks", nullptr}},
        // The client library's line still holds its CR; its text ends at the first one.
        {"+006 001 90\r00\r", {true, '+', 6, 1, "90\r00\r", nullptr}, {true, '+', 6, 1, "90", "+006 001 90"}},
        {"+006 1 9000", kNo, {true, '+', 6, 1, "9000", nullptr}},
        {"  +6   002 x", kNo, {true, '+', 0, 2, "x", nullptr}},
        {"-9 what", kNo, {true, '-', 0, -1, "", "-9 what"}},
        {"+006 0x1 9000", kNo, kNo},
        {"+006 1234567890 x", kNo, kNo},
        {"+0060 001 x", kNo, {true, '+', 0, 1, "x", nullptr}},
        {"+006 001x", kNo, kNo},
        {"BEGIN WINSCARD", kNo, kNo},
        {"", kNo, kNo},
        {" \r", kNo, kNo},
    };
    for (const auto& c : cases) {
        for (const auto check : {PlixLineCheck::kExact, PlixLineCheck::kTolerant}) {
            const Reading& want = check == PlixLineCheck::kExact ? c.exact : c.tolerant;
            SCOPED_TRACE(c.line + (check == PlixLineCheck::kExact ? " (exact)" : " (tolerant)"));
            brix::PlixReplyLine r;
            ASSERT_EQ(brix::plix_parse_reply_line(c.line, check, &r), want.ok);
            if (!want.ok) continue;
            EXPECT_EQ(r.sign, want.sign);
            EXPECT_EQ(r.code, want.code);
            EXPECT_EQ(r.number, want.number);
            EXPECT_EQ(r.text, want.text);
            if (want.whole) {
                EXPECT_EQ(r.whole, want.whole);
            }
        }
    }
}

}  // namespace
