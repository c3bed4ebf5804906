#include "common/hex.h"

#include <cstring>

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

// The value of every byte as the high and as the low digit of a pair, kNotDigit (a bit
// no byte has) for the others: a pair is two loads, one OR and one check.
constexpr uint16_t kNotDigit = 0x100;
struct NibbleTable {
    uint16_t high[256];
    uint16_t low[256];
    constexpr NibbleTable() : high(), low() {
        for (int c = 0; c < 256; ++c) {
            const int d = kDigits.value[c];
            high[c] = d < 0 ? kNotDigit : static_cast<uint16_t>(d << 4);
            low[c] = d < 0 ? kNotDigit : static_cast<uint16_t>(d);
        }
    }
};
constexpr NibbleTable kNibbles;

// Strict pairs: the command of every APDU line is read here. The caller has checked
// that the length is even and that out has room for half of it.
bool decode_pairs(const char* text, size_t length, uint8_t* out) {
    const char* const end = text + length;
    for (; text != end; text += 2) {
        const unsigned byte =
            kNibbles.high[static_cast<uint8_t>(text[0])] | kNibbles.low[static_cast<uint8_t>(text[1])];
        if (byte & kNotDigit) return false;
        *out++ = static_cast<uint8_t>(byte);
    }
    return true;
}

bool decode_strict(std::string_view text, uint8_t* out, size_t room, size_t* len) {
    // Pairs only: the length tells at once whether the text can be one and fits.
    if (text.size() % 2 != 0 || text.size() / 2 > room) return false;
    if (!decode_pairs(text.data(), text.size(), out)) return false;
    *len = text.size() / 2;
    return true;
}

}  // namespace

int hex_digit(char c) {
    // The cast keeps a char above 0x7F, negative where char is signed, from indexing before the
    // table.
    return kDigits.value[static_cast<uint8_t>(c)];
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The two digits of every byte, in either case: each byte of an APDU line is one
// look-up.
struct PairTable {
    char pair[256][2];
    constexpr explicit PairTable(const char (&digits)[17]) : pair() {
        for (int b = 0; b < 256; ++b) {
            pair[b][0] = digits[b >> 4];
            pair[b][1] = digits[b & 15];
        }
    }
};
constexpr PairTable kUpperPairs("0123456789ABCDEF");
constexpr PairTable kLowerPairs("0123456789abcdef");

}  // namespace

bool hex_parse(std::string_view text, HexInput mode, uint8_t* out, size_t room, size_t* len) {
    size_t n = 0;
    if (mode == HexInput::kLenient) {
        // Text of pairs of digits alone, the usual one, is taken a pair at a time; from
        // the first other character (a zero byte too) on, one character at a time.
        size_t i = 0;
        while (n < room && text.size() - i >= 2) {
            const int high = kDigits.value[static_cast<uint8_t>(text[i])];
            const int low = kDigits.value[static_cast<uint8_t>(text[i + 1])];
            if ((high | low) < 0) break;
            out[n++] = static_cast<uint8_t>(high << 4 | low);
            i += 2;
        }
        int high = -1;
        for (; i < text.size() && text[i] && n < room; ++i) {
            const int d = kDigits.value[static_cast<uint8_t>(text[i])];
            if (d < 0) continue;
            if (high < 0) {
                high = d;
            } else {
                out[n++] = static_cast<uint8_t>(high << 4 | d);
                high = -1;
            }
        }
        *len = n;
        return true;
    }
    if (mode == HexInput::kStrict) return decode_strict(text, out, room, len);
    const bool blanks = mode == HexInput::kStrictSpaced;
    for (size_t i = 0; i < text.size();) {
        if (blanks && is_blank(text[i])) {
            ++i;
            continue;
        }
        if (i + 1 >= text.size() || n >= room) return false;
        const int high = kDigits.value[static_cast<uint8_t>(text[i])];
        const int low = kDigits.value[static_cast<uint8_t>(text[i + 1])];
        if (high < 0 || low < 0) return false;
        out[n++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    *len = n;
    return true;
}

size_t hex_to_bytes(const char* text, uint8_t* out, size_t room) {
    size_t n = 0;
    if (text) hex_parse(text, HexInput::kLenient, out, room, &n);
    return n;
}

size_t hex_to_bytes(const std::string& text, uint8_t* out, size_t room) {
    size_t n = 0;
    hex_parse(text, HexInput::kLenient, out, room, &n);
    return n;
}

bool hex_decode(std::string_view text, uint8_t* out, size_t room, size_t* len) {
    return decode_strict(text, out, room, len);
}

bool hex_decode_spaced(std::string_view text, uint8_t* out, size_t room, size_t* len) {
    return hex_parse(text, HexInput::kStrictSpaced, out, room, len);
}

char* hex_write(char* out, const uint8_t* data, size_t len, HexCase letters) {
    const PairTable& pairs = letters == HexCase::kUpper ? kUpperPairs : kLowerPairs;
    for (size_t i = 0; i < len; ++i) {
        std::memcpy(out, pairs.pair[data[i]], 2);
        out += 2;
    }
    return out;
}

void hex_append(std::string* out, const uint8_t* data, size_t len, HexCase letters) {
    const size_t at = out->size();
    out->resize(at + 2 * len);
    hex_write(&(*out)[at], data, len, letters);
}

void hex_append_spaced(std::string* out, const uint8_t* data, size_t len) {
    out->reserve(out->size() + 3 * len);
    for (size_t i = 0; i < len; ++i) {
        hex_append(out, data + i, 1);
        out->push_back(' ');
    }
}

std::string bytes_to_hex(const uint8_t* data, size_t len) {
    std::string s;
    hex_append(&s, data, len);
    return s;
}

}  // namespace brix
