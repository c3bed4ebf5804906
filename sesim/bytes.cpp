/*
 * Converts between hexadecimal text and bytes, holding the first digit of a pair until the second
 * arrives.
 */
#include "sesim/bytes.h"

#include "common/hex.h"

namespace sesim {

bool parse_hex(const std::string& text, Bytes* out) {
    Bytes b;
    // -1 means that no digit is waiting. Empty text therefore succeeds with no bytes, while "A0 0"
    // fails after the loop.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':') {
            if (high >= 0) return false;  // a lone digit before a separator
            continue;
        }
        int d = brix::hex_digit(c);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            b.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) return false;
    *out = std::move(b);
    return true;
}

std::string to_hex(const Bytes& b) {
    return brix::bytes_to_hex(b.data(), b.size());
}

}  // namespace sesim
