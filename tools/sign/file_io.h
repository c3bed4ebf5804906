// Whole-file reading and writing with sign's messages on standard error.
#pragma once
#include "tools/sign/bytes.h"

namespace sign {

// Reads the whole file in binary mode; out->size is the file size and a zero byte
// follows the content. Prints the reason and returns false on failure.
bool read_whole_file(const char* path, Bytes* out);

// Writes n bytes as the file path. A regular file (or a new name) gets them through a
// temporary file in the same directory, synced and then renamed over it, so a failed
// write leaves the old file as it was and no half certificate behind; a device or a
// pipe is written in place. Prints the reason and returns false on failure.
bool write_whole_file(const char* path, const uint8_t* data, size_t n);

}  // namespace sign
