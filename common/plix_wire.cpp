#include "common/plix_wire.h"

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

// The end of [from, line end) at its first CR.
size_t cr_or_end(std::string_view line, size_t from) {
    const size_t cr = line.find('\r', from);
    return cr == std::string_view::npos ? line.size() : cr;
}

bool parse_tolerant(std::string_view line, PlixReplyLine* out) {
    size_t i = 0;
    while (i < line.size() && is_separator(line[i])) ++i;
    if (i == line.size()) return false;
    const size_t word = i;
    while (i < line.size() && !is_separator(line[i])) ++i;
    out->sign = line[word];
    if (out->sign != '+' && out->sign != '-') return false;
    int code = 0;
    out->code = i - word == 4 && read_decimal(line.substr(word + 1, 3), &code) ? code : 0;
    out->whole = line.substr(word, cr_or_end(line, word) - word);
    out->number = -1;
    out->text = std::string_view();
    if (out->sign == '-') return true;
    while (i < line.size() && is_separator(line[i])) ++i;
    const size_t digits = i;
    while (i < line.size() && !is_separator(line[i])) ++i;
    if (!read_decimal(line.substr(digits, i - digits), &out->number)) return false;
    const size_t text = i < line.size() && line[i] == ' ' ? i + 1 : line.size();
    out->text = line.substr(text, cr_or_end(line, text) - text);
    return true;
}

}  // namespace

bool plix_parse_reply_line(std::string_view line, PlixLineCheck check, PlixReplyLine* out) {
    return check == PlixLineCheck::kExact ? parse_exact(line, out) : parse_tolerant(line, out);
}

}  // namespace brix
