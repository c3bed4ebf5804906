// Answer-to-reset parsing.
#pragma once
#include <cstddef>
#include <cstdint>

namespace brix {

struct AtrInterface {
    // Index 0 to 2: TA1..TA3 (likewise TB, TC); -1 when absent. Index 3 stays 0.
    int ta[4];
    int tb[4];
    int tc[4];
    unsigned protocol_mask;  // bit n: protocol T=n announced by a TD byte
    int first_protocol;      // -1 before any
};

// 0 valid without check byte, 1 valid with a correct check byte; -1 too short for its
// historical bytes, -2 more than four indicator levels, -3 an indicator announcing
// more bytes than remain, -4 bytes left over before the historical bytes, -10 wrong
// check byte.
int atr_parse(const uint8_t* atr, size_t length, AtrInterface* itf);

// The historical bytes of a valid ATR (they end just before the check byte, or at the
// end when there is none). Returns their count, 0 when the ATR does not parse.
size_t atr_historical(const uint8_t* atr, size_t length, const uint8_t** hist);

}  // namespace brix
