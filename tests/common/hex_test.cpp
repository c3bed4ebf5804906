#include "common/hex.h"

#include <gtest/gtest.h>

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

}  // namespace
