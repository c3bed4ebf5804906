#include "vreader/card_atr.h"

#include <cstring>

#include "common/hex.h"

namespace brix::vreader {

bool atr_well_formed(const uint8_t* atr, size_t len) {
    if (len < 2 || len > kMaxCardAtr || (atr[0] != 0x3B && atr[0] != 0x3F)) return false;
    size_t at = 1;  // the format byte T0, then each TDi
    size_t need = 2;
    bool check_byte = false;
    // At most one TDi per interface group, and the groups end inside the 33 bytes.
    for (int group = 0; group < static_cast<int>(kMaxCardAtr); ++group) {
        const uint8_t y = atr[at] >> 4;
        const size_t count = static_cast<size_t>(((y >> 0) & 1) + ((y >> 1) & 1) + ((y >> 2) & 1) + ((y >> 3) & 1));
        need = at + 1 + count;
        if (need > len) return false;
        if (group > 0 && (atr[at] & 0x0F) != 0) check_byte = true;
        if (!(y & 0x8)) break;
        at = need - 1;  // TDi is the last of the group's bytes
    }
    need += atr[1] & 0x0F;  // the historical bytes
    if (check_byte) need += 1;
    return need == len;
}

bool atr_from_hex(const char* text, size_t len, CardAtr* out) {
    out->clear();
    if (len >= 2 && text[len - 2] == '\r' && text[len - 1] == '\n') len -= 2;
    if (len == 0 || len % 2 != 0 || len / 2 > kMaxCardAtr) return false;
    uint8_t bytes[kMaxCardAtr];
    for (size_t i = 0; i < len / 2; ++i) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (!atr_well_formed(bytes, len / 2)) return false;
    std::memcpy(out->bytes, bytes, len / 2);
    out->len = len / 2;
    return true;
}

}  // namespace brix::vreader
