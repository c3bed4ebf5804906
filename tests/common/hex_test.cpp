#include "common/hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The strict decoders take pairs of digits and nothing else (the spaced one also blanks
// between pairs); a malformed or too long text is refused, never cut to a prefix.
TEST(Hex, StrictDecodingRefusesWhatTheLenientOneCuts) {
    const struct {
        const char* text;
        std::vector<uint8_t> strict;  // empty with ok false: refused
        bool ok;
        bool spaced_ok;
        std::vector<uint8_t> spaced;
    } cases[] = {
        {"00a4040C", {0x00, 0xA4, 0x04, 0x0C}, true, true, {0x00, 0xA4, 0x04, 0x0C}},
        {"", {}, true, true, {}},
        {"00A4040G00", {}, false, false, {}},
        {"80CA9F7F0", {}, false, false, {}},
        {"80CA9F7F00ZZ", {}, false, false, {}},
        {"0x80", {}, false, false, {}},
        {"FF FF 00 00", {}, false, true, {0xFF, 0xFF, 0x00, 0x00}},
        {" FFFF0000\t80CA0000 \r\n", {}, false, true, {0xFF, 0xFF, 0x00, 0x00, 0x80, 0xCA, 0x00, 0x00}},
        {"F FFF", {}, false, false, {}},  // a blank inside a pair
        {"FF:FF", {}, false, false, {}},
        {"FF FF // note", {}, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[16];
        size_t len = 99;
        ASSERT_EQ(brix::hex_decode(c.text, out, sizeof out, &len), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + len), c.strict);
        }
        len = 99;
        ASSERT_EQ(brix::hex_decode_spaced(c.text, out, sizeof out, &len), c.spaced_ok);
        if (c.spaced_ok) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + len), c.spaced);
        }
    }
    // More bytes than the room: refused, nothing written past it.
    uint8_t room[3] = {0, 0, 0};
    size_t len = 0;
    EXPECT_FALSE(brix::hex_decode("0102030405", room, 2, &len));
    EXPECT_EQ(room[2], 0);
    EXPECT_TRUE(brix::hex_decode("0102", room, 2, &len));
    EXPECT_EQ(len, 2u);
}

// The lenient reading takes the pairs of digits wherever they stand and never fails: a
// lone last digit is dropped, the room and a zero byte end it.
TEST(Hex, LenientReadingTakesDigitPairsWhereverTheyStand) {
    const struct {
        std::string text;
        size_t room;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"9000\r\n", 8, {0x90, 0x00}},
        {"OK 6f 00", 8, {0x6F, 0x00}},
        {"ABC", 8, {0xAB}},
        {"0102030405", 2, {0x01, 0x02}},
        {std::string("01\0"
                     "02",
                     5),
         8,
         {0x01}},
        {"", 8, {}},
        {"zz", 8, {}},
        {"90x00", 8, {0x90, 0x00}},
        {"123\n45", 8, {0x12, 0x34}},
        {"12 3", 8, {0x12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[8] = {};
        const size_t n = brix::hex_to_bytes(c.text, out, c.room);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes);
        size_t len = 99;
        ASSERT_TRUE(brix::hex_parse(c.text, brix::HexInput::kLenient, out, c.room, &len));
        EXPECT_EQ(len, n);
    }
    EXPECT_EQ(brix::hex_to_bytes(static_cast<const char*>(nullptr), nullptr, 4), 0u);
}

// Each writer's exact text: the APDU lines, traces and JSON escapes are compared byte
// for byte by their readers.
TEST(Hex, WritersGiveTwoDigitsPerByteInTheirCase) {
    const uint8_t bytes[] = {0x00, 0x9F, 0xA0, 0x0F, 0xFF};
    EXPECT_EQ(brix::bytes_to_hex(bytes, sizeof bytes), "009FA00FFF");
    EXPECT_EQ(brix::bytes_to_hex(bytes, 0), "");

    std::string s = "x";
    brix::hex_append(&s, bytes, sizeof bytes, brix::HexCase::kLower);
    EXPECT_EQ(s, "x009fa00fff");
    s = "ATR:";
    brix::hex_append_spaced(&s, bytes, 3);
    EXPECT_EQ(s, "ATR:00 9F A0 ");

    char line[16];
    std::memset(line, '#', sizeof line);
    char* end = brix::hex_write(line + 2, bytes + 1, 2);
    EXPECT_EQ(end, line + 6);
    EXPECT_EQ(std::string(line, sizeof line), "##9FA0##########") << "wrote outside its 2 * len chars";

    // Every byte value, in both cases, as printf writes it.
    uint8_t all[256];
    for (int b = 0; b < 256; ++b) all[b] = static_cast<uint8_t>(b);
    for (brix::HexCase letters : {brix::HexCase::kUpper, brix::HexCase::kLower}) {
        std::string expected;
        for (int b = 0; b < 256; ++b) {
            char pair[3];
            std::snprintf(pair, sizeof pair, letters == brix::HexCase::kUpper ? "%02X" : "%02x", b);
            expected += pair;
        }
        std::string written;
        brix::hex_append(&written, all, sizeof all, letters);
        EXPECT_EQ(written, expected);
    }
}

}  // namespace
