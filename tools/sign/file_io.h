// Whole-file reading and writing with sign's messages on standard error.
#pragma once
#include "tools/sign/bytes.h"

namespace sign {

// Reads the whole file in binary mode; out->size is the file size and a zero byte
// follows the content. Prints the reason and returns false on failure.
bool read_whole_file(const char* path, Bytes* out);

// Creates (or truncates) path and writes n bytes. A regular file that was created
// but could not be written completely is removed again, so no half certificate is
// left behind. Prints the reason and returns false on failure.
bool write_whole_file(const char* path, const uint8_t* data, size_t n);

}  // namespace sign
