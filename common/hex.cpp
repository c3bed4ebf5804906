#include "common/hex.h"

namespace brix {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

size_t hex_to_bytes(const char* text, uint8_t* out, size_t room) {
    size_t n = 0;
    int high = -1;
    for (const char* p = text; p && *p && n < room; ++p) {
        int d = hex_digit(*p);
        if (d < 0) continue;
        if (high < 0) {
            high = d;
        } else {
            out[n++] = static_cast<uint8_t>(high << 4 | d);
            high = -1;
        }
    }
    return n;
}

size_t hex_to_bytes(const std::string& text, uint8_t* out, size_t room) {
    return hex_to_bytes(text.c_str(), out, room);
}

std::string bytes_to_hex(const uint8_t* data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

}  // namespace brix
