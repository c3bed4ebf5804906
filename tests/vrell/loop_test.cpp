// Pieces of the console and script loop that need no server: the console's word
// reader and the bytes of a binary script line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/vrell/oracle.h"
#include "vrell/console_loop.h"

namespace {

TEST(Loop, ConsoleWordsAreBounded) {
    std::string input = "  one\ttwo\r\n" + std::string(20, 'x') + " three";
    FILE* f = ::fmemopen(&input[0], input.size(), "r");
    ASSERT_NE(f, nullptr);
    char word[8];
    ASSERT_EQ(vrell::read_word(f, word, sizeof word), 1);
    EXPECT_STREQ(word, "one");
    ASSERT_EQ(vrell::read_word(f, word, sizeof word), 1);
    EXPECT_STREQ(word, "two");
    // Too long: refused, and its rest does not come back as a word of its own.
    EXPECT_EQ(vrell::read_word(f, word, sizeof word), -1);
    ASSERT_EQ(vrell::read_word(f, word, sizeof word), 1);
    EXPECT_STREQ(word, "three");
    EXPECT_EQ(vrell::read_word(f, word, sizeof word), 0);
    std::fclose(f);
}

TEST(Loop, BinaryLinesKeepTheirCommandText) {
    struct Case {
        const char* line;
        const char* sent;  // hexadecimal
    } cases[] = {
        {"#0A?01FF\r\n",
         "30413F"
         "01FF"
         "0D0A"},
        {"##0A?01FF\r\n",
         "2330413F"
         "01FF"
         "0D0A"},
        {"#.0A?01FF\r\n",
         "2E30413F"
         "01FF"
         "0D0A"},
        {"#.#0A?01FF\r\n",
         "2E2330413F"
         "01FF"
         "0D0A"},
    };
    for (const auto& k : cases) {
        uint8_t out[64];
        int n = vrell::binary_line(k.line, out, sizeof out);
        ASSERT_GT(n, 0) << k.line;
        EXPECT_EQ(brix::test::to_hex(out, static_cast<size_t>(n)), brix::test::to_hex(brix::test::from_hex(k.sent)))
            << k.line;
    }
    uint8_t small[6];
    EXPECT_EQ(vrell::binary_line("#ABC0102\r\n", small, sizeof small), -1);
    EXPECT_EQ(vrell::binary_line("#AB", small, sizeof small), -1);
}

}  // namespace
