/*
 * Converts between hexadecimal text and bytes. Decoding looks digits up in one constant table,
 * where a negative value marks a character that is no digit. The lenient decoder steps over such
 * characters, while the two strict ones share a routine that gives up at the first and differ only
 * in whether blanks may stand between pairs.
 */
#include "common/hex.h"

namespace brix {

namespace {

// The value of every byte as a hexadecimal digit, -1 for the others: the command and
// the response of every APDU pass through here.
struct DigitTable {
    int8_t value[256];
    constexpr DigitTable() : value() {
        for (int c = 0; c < 256; ++c) {
            value[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                       : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                       : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                                              : static_cast<int8_t>(-1);
        }
    }
};
constexpr DigitTable kDigits;

}  // namespace

int hex_digit(char c) {
    // The cast keeps a char above 0x7F, negative where char is signed, from indexing before the
    // table.
    return kDigits.value[static_cast<uint8_t>(c)];
}

size_t hex_to_bytes(const char* text, uint8_t* out, size_t room) {
    size_t n = 0;
    int high = -1;
    for (const char* p = text; p && *p && n < room; ++p) {
        int d = kDigits.value[static_cast<uint8_t>(*p)];
        // A pending high digit survives the skip, so "4:F" still gives 0x4F.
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

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool decode(std::string_view text, bool blanks, uint8_t* out, size_t room, size_t* len) {
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        if (blanks && is_blank(text[i])) {
            ++i;
            continue;
        }
        // A lone last digit or a full buffer fails here, before text[i + 1] is read or out[n]
        // written. Blanks were consumed above, so trailing ones pass even when out is full.
        if (i + 1 >= text.size() || n >= room) return false;
        const int high = kDigits.value[static_cast<uint8_t>(text[i])];
        const int low = kDigits.value[static_cast<uint8_t>(text[i + 1])];
        // "8 0" fails here even with blanks allowed, since the blank is taken as the low digit.
        if (high < 0 || low < 0) return false;
        out[n++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    *len = n;
    return true;
}

}  // namespace

bool hex_decode(std::string_view text, uint8_t* out, size_t room, size_t* len) {
    return decode(text, false, out, room, len);
}

bool hex_decode_spaced(std::string_view text, uint8_t* out, size_t room, size_t* len) {
    return decode(text, true, out, room, len);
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
