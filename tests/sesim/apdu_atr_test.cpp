#include <gtest/gtest.h>

#include <ostream>

#include "sesim/apdu.h"
#include "sesim/atr.h"

namespace sesim {
namespace {

Bytes hex(const std::string& s) {
    Bytes b;
    EXPECT_TRUE(parse_hex(s, &b)) << s;
    return b;
}

struct ApduCase {
    const char* cmd;
    bool ok;
    size_t lc;
    bool has_le;
    size_t le;
};

// Test names show the command, not the bytes of the case.
void PrintTo(const ApduCase& c, std::ostream* os) {
    *os << (*c.cmd ? c.cmd : "empty");
}

class ApduParse : public ::testing::TestWithParam<ApduCase> {};

TEST_P(ApduParse, LengthsMatchTheCase) {
    const ApduCase& c = GetParam();
    Bytes b = hex(c.cmd);
    Apdu a;
    ASSERT_EQ(parse_apdu(b.data(), b.size(), &a), c.ok);
    if (!c.ok) return;
    EXPECT_EQ(a.lc, c.lc);
    EXPECT_EQ(a.has_le, c.has_le);
    if (c.has_le) {
        EXPECT_EQ(a.le, c.le);
    }
    if (c.lc) {
        EXPECT_EQ(a.data[0], 0xD1);  // every case below starts its data with D1
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ApduParse,
                         ::testing::Values(ApduCase{"00A40400", true, 0, false, 0},           // case 1
                                           ApduCase{"00B000000A", true, 0, true, 10},         // case 2 short
                                           ApduCase{"00B0000000", true, 0, true, 256},        // Le 00 = 256
                                           ApduCase{"00D6000002D1D2", true, 2, false, 0},     // case 3 short
                                           ApduCase{"00D6000002D1D200", true, 2, true, 256},  // case 4 short
                                           ApduCase{"00B00000000100", true, 0, true, 256},    // case 2 extended
                                           ApduCase{"00B00000000000", true, 0, true, 65536},
                                           ApduCase{"00D60000000002D1D2", true, 2, false, 0},      // case 3 ext.
                                           ApduCase{"00D60000000002D1D20010", true, 2, true, 16},  // case 4 ext.
                                           ApduCase{"00A404", false, 0, false, 0},                 // header cut
                                           ApduCase{"00D6000005D1D2", false, 0, false, 0},         // Lc past the end
                                           ApduCase{"00D6000002D1D20000", false, 0, false, 0},     // trailing byte
                                           ApduCase{"00B000000001", false, 0, false, 0},           // 6 bytes, Lc 0
                                           ApduCase{"00D60000000005D1", false, 0, false, 0}));     // ext. Lc past end

TEST(Atr, FromNameCarriesTheNameAndAValidTck) {
    Bytes atr = atr_from_name("sesim01");
    // 3B 87: TD1 follows, 7 historical bytes; 80 01: T=0 then T=1, so a TCK is due.
    EXPECT_EQ(to_hex(atr), "3B878001736573696D3031" + to_hex(Bytes{atr.back()}));
    uint8_t x = 0;
    for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    EXPECT_EQ(x, 0) << "TCK makes the XOR from T0 to the end zero";
    EXPECT_TRUE(atr_valid(atr));
}

TEST(Atr, NameIsCutToFifteenHistoricalBytes) {
    Bytes atr = atr_from_name("0123456789ABCDEFGH");
    AtrLayout l;
    ASSERT_TRUE(atr_layout(atr, &l));
    EXPECT_EQ(l.historical_len, 15u);
    EXPECT_TRUE(atr_valid(atr));
}

struct FinishCase {
    const char* in;
    const char* out;  // nullptr: refused
};

void PrintTo(const FinishCase& c, std::ostream* os) {
    *os << (*c.in ? c.in : "empty");
}

class AtrFinish : public ::testing::TestWithParam<FinishCase> {};

TEST_P(AtrFinish, AppendsOrCorrectsTheTckOnlyWhenDue) {
    Bytes out;
    bool ok = atr_finish(hex(GetParam().in), &out);
    if (!GetParam().out) {
        EXPECT_FALSE(ok) << to_hex(out);
        return;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(to_hex(out), GetParam().out);
    EXPECT_TRUE(atr_valid(out));
}

INSTANTIATE_TEST_SUITE_P(Cases, AtrFinish,
                         ::testing::Values(
                             // T=0 only: no TCK.
                             FinishCase{"3B02AABB", "3B02AABB"},
                             FinishCase{"3B02AABB00", nullptr},  // a byte after the historical bytes
                             // T=1 announced in TD1: TCK appended, or a wrong one corrected.
                             FinishCase{"3B81810141", "3B8181014140"}, FinishCase{"3B81810141FF", "3B8181014140"},
                             // TA1 TB1 TC1 TD1 (T=1), TA2..: interface bytes counted from each Y.
                             FinishCase{"3BF1110000810031",
                                        "3BF1110000810031"
                                        "50"},
                             FinishCase{"3B8180", nullptr},  // TD1 says TD2 follows, nothing does
                             FinishCase{"3B03AA", nullptr},  // historical bytes missing
                             FinishCase{"4B00", nullptr}));  // TS neither 3B nor 3F

TEST(Atr, OtherHistoricalBytesKeepTheInterfaceBytes) {
    Bytes out;
    ASSERT_TRUE(atr_with_historical(hex("3B8180014100"), Bytes{'x', 'y'}, &out));
    EXPECT_EQ(to_hex(out).substr(0, 12),
              "3B828001"
              "7879");
    EXPECT_TRUE(atr_valid(out));
    EXPECT_FALSE(atr_with_historical(hex("3B00"), Bytes(16, 'a'), &out));
}

TEST(Atr, ValidRejectsWrongTckAndLength) {
    EXPECT_TRUE(atr_valid(hex("3B8181014140")));
    EXPECT_FALSE(atr_valid(hex("3B8181014141")));
    EXPECT_FALSE(atr_valid(hex("3B81810141")));
}

}  // namespace
}  // namespace sesim
