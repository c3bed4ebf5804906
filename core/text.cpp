/*
 * Reads text files in pieces of bounded length, splits them into tokens and checks values,
 * reporting input it refuses through a false return.
 */
#include "core/text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace brix {

// With room for one byte fgets could store only the terminator and never advance, hence the
// minimum of 2.
LineFile::LineFile(const std::string& path, size_t room)
    : file_(std::fopen(path.c_str(), "r")), buf_(room < 2 ? 2 : room) {}

bool LineFile::next(std::string* line) {
    if (!file_) return false;
    if (!std::fgets(buf_.data(), static_cast<int>(buf_.size()), file_.get())) return false;
    size_t n = std::strlen(buf_.data());
    // Only a piece that starts a file line counts: with room 4, "abcdef" and its line feed arrive
    // as "abc", "def" and an empty piece, all numbered 1.
    if (at_line_start_) ++line_number_;
    at_line_start_ = n > 0 && buf_[n - 1] == '\n';
    if (at_line_start_) --n;
    line->assign(buf_.data(), n);
    return true;
}

std::vector<std::string> split_tokens(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    auto sep = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    while (i < line.size()) {
        while (i < line.size() && sep(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !sep(line[i])) ++i;
        if (i > start) out.emplace_back(line, start, i - start);
    }
    return out;
}

bool is_comment(const std::vector<std::string>& tokens) {
    return tokens.empty() || tokens[0][0] == '/' || tokens[0][0] == '*';
}

bool parse_hex32(const std::string& text, uint32_t* out) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 16);
    // strtoull negates after a minus sign, so "-FFFFFFFFFFFFFFFF" would come out as 1 and pass the
    // range test; the sign needs its own check.
    if (end == s || *end != '\0' || errno == ERANGE || v > UINT32_MAX || text[0] == '-') return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool is_number_token(const std::string& text) {
    int32_t v;
    return parse_int32(text, &v);
}

bool copy_bounded(char* dst, size_t room, const std::string& text) {
    if (text.size() + 1 > room) return false;
    std::memcpy(dst, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace brix
