#include "common/plix_wire.h"

#include <cstring>

namespace brix {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_separator(char c) {
    return c == ' ' || c == '\r' || c == '\n';
}

// Digits of line at *i, at least min and at most max of them, and no digit after.
bool read_number(std::string_view line, size_t* i, size_t min, size_t max, int* value) {
    const size_t start = *i;
    int v = 0;
    while (*i < line.size() && is_digit(line[*i]) && *i - start < max) v = v * 10 + (line[(*i)++] - '0');
    if (*i - start < min || (*i < line.size() && is_digit(line[*i]))) return false;
    *value = v;
    return true;
}

// A word of 1 to 9 digits and nothing else.
bool read_decimal(std::string_view word, int* value) {
    if (word.empty() || word.size() > 9) return false;
    int v = 0;
    for (char c : word) {
        if (!is_digit(c)) return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

bool parse_exact(std::string_view line, PlixReplyLine* out) {
    if (line.empty() || (line[0] != '+' && line[0] != '-')) return false;
    out->sign = line[0];
    out->whole = line;
    size_t i = 1;
    if (!read_number(line, &i, 3, 3, &out->code) || i >= line.size() || line[i] != ' ') return false;
    ++i;
    if (!read_number(line, &i, 3, 9, &out->number)) return false;
    if (i == line.size()) {
        out->text = std::string_view();
        return true;
    }
    if (line[i] != ' ') return false;
    out->text = line.substr(i + 1);
    return true;
}

// The first CR of [p, end), or end: a text ends there.
const char* cr_or_end(const char* p, const char* end) {
    const void* cr = std::memchr(p, '\r', static_cast<size_t>(end - p));
    return cr ? static_cast<const char*>(cr) : end;
}

const char* skip_separators(const char* p, const char* end) {
    while (p < end && is_separator(*p)) ++p;
    return p;
}

const char* word_end(const char* p, const char* end) {
    while (p < end && !is_separator(*p)) ++p;
    return p;
}

// The client reads this once per line of every reply, so it walks the line once with
// pointers: its bounds are the line's, checked as it goes.
bool parse_tolerant(std::string_view line, PlixReplyLine* out) {
    const char* const end = line.data() + line.size();
    const char* const word = skip_separators(line.data(), end);
    if (word == end) return false;
    const char* p = word_end(word, end);
    out->sign = *word;
    if (out->sign != '+' && out->sign != '-') return false;
    int code = 0;
    out->code = p - word == 4 && read_decimal(std::string_view(word + 1, 3), &code) ? code : 0;
    // The first CR after the sign ends the whole line and, when no CR stands before
    // the text, the text too.
    const char* const cr = cr_or_end(word, end);
    out->whole = std::string_view(word, static_cast<size_t>(cr - word));
    out->number = -1;
    out->text = std::string_view();
    if (out->sign == '-') return true;
    const char* const digits = skip_separators(p, end);
    p = word_end(digits, end);
    if (!read_decimal(std::string_view(digits, static_cast<size_t>(p - digits)), &out->number)) return false;
    const char* const text = p < end && *p == ' ' ? p + 1 : end;
    const char* const text_end = text >= cr ? cr_or_end(text, end) : cr;
    out->text = text < text_end ? std::string_view(text, static_cast<size_t>(text_end - text)) : std::string_view();
    return true;
}

}  // namespace

bool plix_parse_reply_line(std::string_view line, PlixLineCheck check, PlixReplyLine* out) {
    return check == PlixLineCheck::kExact ? parse_exact(line, out) : parse_tolerant(line, out);
}

}  // namespace brix
