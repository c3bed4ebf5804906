#include "core/apdu_mask.h"

#include <algorithm>
#include <vector>

#include "common/hex.h"

namespace brix {

namespace {

bool carries_reference_data(uint8_t ins) {
    switch (ins & 0xFE) {
        case 0x20:  // VERIFY
        case 0x24:  // CHANGE REFERENCE DATA
        case 0x26:  // DISABLE VERIFICATION REQUIREMENT
        case 0x28:  // ENABLE VERIFICATION REQUIREMENT
        case 0x2C:  // RESET RETRY COUNTER
            return true;
        default:
            return false;
    }
}

// Every byte of the text, also past a NUL, where a reader of C strings would stop: the
// mask must not rely on where that reader stops.
std::vector<uint8_t> all_bytes(std::string hex) {
    std::replace(hex.begin(), hex.end(), '\0', ' ');
    std::vector<uint8_t> out(hex.size() / 2);
    out.resize(hex_to_bytes(hex, out.data(), out.size()));
    return out;
}

// Every hexadecimal digit of text[begin, end) after the first keep digits becomes '*'.
void mask_digits(std::string* text, size_t begin, size_t end, size_t keep) {
    for (size_t i = begin; i < end; ++i) {
        if (hex_digit((*text)[i]) < 0) continue;
        if (keep > 0) {
            --keep;
            continue;
        }
        (*text)[i] = '*';
    }
}

bool is_separator(char c) {
    return c == ' ' || c == '\r' || c == '\n';
}

struct Span {
    size_t begin, end;
};

// The tokens of one line, as the interpreter splits them.
std::vector<Span> token_spans(const std::string& text, size_t begin, size_t end) {
    std::vector<Span> out;
    size_t i = begin;
    while (i < end) {
        while (i < end && is_separator(text[i])) ++i;
        size_t start = i;
        while (i < end && !is_separator(text[i])) ++i;
        if (i > start) out.push_back({start, i});
    }
    return out;
}

bool token_is(const std::string& text, const Span& s, const char* word) {
    return text.compare(s.begin, s.end - s.begin, word) == 0;
}

void mask_line(std::string* text, size_t begin, size_t end) {
    std::vector<Span> t = token_spans(*text, begin, end);
    if (t.empty() || !token_is(*text, t[0], "APDU")) return;
    // The command is the first token after the SEID that is not the APPEND flag, as the
    // interpreter takes it.
    size_t cmd = 2;
    while (cmd < t.size() && token_is(*text, t[cmd], "APPEND")) ++cmd;
    if (cmd >= t.size()) return;
    std::vector<uint8_t> bytes = all_bytes(text->substr(t[cmd].begin, t[cmd].end - t[cmd].begin));
    if (bytes.size() < 2 || !carries_reference_data(bytes[1])) return;
    mask_digits(text, t[cmd].begin, t[cmd].end, 2 * apdu_shown_length(bytes.data(), bytes.size()));
    // What follows is options or a misplaced part of the command (a PIN behind a blank):
    // an option keeps its name, no digit is shown.
    for (size_t k = cmd + 1; k < t.size(); ++k) {
        if (token_is(*text, t[k], "APPEND")) continue;
        size_t from = t[k].begin;
        size_t eq = text->find('=', from);
        if (eq != std::string::npos && eq < t[k].end) from = eq + 1;
        mask_digits(text, from, t[k].end, 0);
    }
}

}  // namespace

size_t apdu_shown_length(const uint8_t* cmd, size_t len) {
    if (len <= 5 || !carries_reference_data(cmd[1])) return len;
    // An extended Lc (00 and two bytes) is shown when it is one: it fits the bytes that
    // follow. Otherwise the fifth byte is the Lc and everything after it is data.
    if (cmd[4] == 0 && len >= 7) {
        size_t lc = static_cast<size_t>(cmd[5]) << 8 | cmd[6];
        if (lc > 0 && 7 + lc <= len) return 7;
    }
    return 5;
}

std::string mask_command_hex(const std::string& hex) {
    std::string out = hex;
    std::vector<uint8_t> bytes = all_bytes(hex);
    size_t shown = apdu_shown_length(bytes.data(), bytes.size());
    if (shown < bytes.size()) mask_digits(&out, 0, out.size(), 2 * shown);
    return out;
}

std::string mask_secrets(const std::string& text) {
    std::string out = text;
    size_t begin = 0;
    while (begin < out.size()) {
        size_t lf = out.find('\n', begin);
        size_t end = lf == std::string::npos ? out.size() : lf + 1;
        mask_line(&out, begin, end);
        begin = end;
    }
    return out;
}

}  // namespace brix
