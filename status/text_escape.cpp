#include "status/text_escape.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace brix {

namespace {

// Length of the valid UTF-8 sequence at p (at most left bytes), 0 when there is none.
size_t utf8_sequence(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    // C1 controls.
    if (cp >= 0x80 && cp <= 0x9F) return 0;
    return n;
}

struct Replacement {
    char c;
    const char* with;
};

// text with every character of the table replaced by its text.
std::string replaced(const std::string& text, std::initializer_list<Replacement> table) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const Replacement* r = std::find_if(table.begin(), table.end(), [c](const Replacement& x) { return x.c == c; });
        if (r != table.end())
            out += r->with;
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string clean_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        size_t n = utf8_sequence(p + i, text.size() - i);
        if (n == 0 || (n == 1 && (p[i] < 0x20 || p[i] == 0x7F))) {
            out += '?';
            i += n == 0 ? 1 : n;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string html_escaped(const std::string& text) {
    return replaced(clean_text(text), {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}});
}

std::string json_quoted(const std::string& text) {
    return "\"" +
           replaced(clean_text(text),
                    {{'"', "\\\""}, {'\\', "\\\\"}, {'<', "\\u003c"}, {'>', "\\u003e"}, {'&', "\\u0026"}}) +
           "\"";
}

std::string label_escaped(const std::string& text) {
    return replaced(clean_text(text), {{'\\', "\\\\"}, {'"', "\\\""}});
}

}  // namespace brix
