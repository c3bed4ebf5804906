// Reading the project's plain text files: lines of bounded room, tokens split at
// blanks, carriage returns and line feeds (tabs are part of a token), comments.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/number.h"

namespace brix {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Reads lines of at most room - 1 characters; a longer line comes in pieces, each
// piece a line of its own. One trailing line feed is removed.
class LineFile {
public:
    LineFile(const std::string& path, size_t room);
    bool is_open() const { return file_ != nullptr; }
    bool next(std::string* line);
    // The number (from 1) of the file line that the last piece came from.
    int line_number() const { return line_number_; }

private:
    UniqueFile file_;
    std::vector<char> buf_;
    int line_number_ = 0;
    bool at_line_start_ = true;
};

std::vector<std::string> split_tokens(const std::string& line);

// A line without tokens or whose first token begins with "/" or "*".
bool is_comment(const std::vector<std::string>& tokens);

// A 32-bit number in hexadecimal digits, with an optional leading 0x, that is the
// whole of text.
bool parse_hex32(const std::string& text, uint32_t* out);

// Exact text of a decimal number (for the list keys, which stop at the first token
// that is not a number).
bool is_number_token(const std::string& text);

// Copies text into a fixed buffer of `room` bytes (terminator included). Returns
// false and leaves the buffer unchanged when it does not fit.
bool copy_bounded(char* dst, size_t room, const std::string& text);

}  // namespace brix
