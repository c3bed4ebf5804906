// The PLIX line splitter: a client's byte stream cut into lines at each line feed,
// each line split into tokens at blanks, CR and LF, and masked for the log (the data
// of the commands that carry PINs).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/hex.h"
#include "core/apdu_mask.h"
#include "plix/protocol.h"

namespace {

bool is_separator(char c) {
    return c == ' ' || c == '\r' || c == '\n';
}

void check_line(const std::string& line) {
    auto tokens = brix::plix_tokens(line);
    // The tokens are the line's non-blank runs, in order, whole.
    size_t at = 0;
    for (const auto& t : tokens) {
        if (t.empty()) __builtin_trap();
        for (char c : t)
            if (is_separator(c)) __builtin_trap();
        size_t found = line.find(t, at);
        if (found == std::string::npos) __builtin_trap();
        for (size_t i = at; i < found; ++i)
            if (!is_separator(line[i])) __builtin_trap();
        at = found + t.size();
        if (at < line.size() && !is_separator(line[at])) __builtin_trap();
    }
    for (size_t i = at; i < line.size(); ++i)
        if (!is_separator(line[i])) __builtin_trap();

    // Masking only ever turns hexadecimal digits into '*'.
    std::string masked = brix::mask_secrets(line);
    if (masked.size() != line.size()) __builtin_trap();
    for (size_t i = 0; i < line.size(); ++i)
        if (masked[i] != line[i] && (masked[i] != '*' || brix::hex_digit(line[i]) < 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    size_t start = 0;
    for (;;) {
        const void* lf = std::memchr(text + start, '\n', size - start);
        // The rest (a line without its line feed) is what a session holds until more comes.
        std::string line =
            lf ? std::string(text + start, static_cast<const char*>(lf) + 1) : std::string(text + start, size - start);
        check_line(line);
        if (!lf) break;
        start = static_cast<size_t>(static_cast<const char*>(lf) - text) + 1;
    }
    return 0;
}
