#include "status/text_escape.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "common/utf8.h"

namespace brix {

namespace {

// Length of the valid UTF-8 sequence at p (at most left bytes), 0 when there is none;
// the C1 controls (U+0080 to U+009F) count as none.
size_t utf8_sequence(const unsigned char* p, size_t left) {
    const size_t n = utf8_sequence_length(p, left);
    return n == 2 && p[0] == 0xC2 && p[1] < 0xA0 ? 0 : n;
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
