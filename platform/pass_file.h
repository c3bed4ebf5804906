// A pass phrase from a file that only its owner may read: never from a command line,
// where every user of the machine can see it, nor from a file others may read.
#pragma once
#include <string>

namespace brix {

// The longest pass phrase taken.
constexpr size_t kMaxPassBytes = 1023;

// The first line of the file at path (without its line end) into *pass; false with
// the reason in *error when the file cannot be read, is not a regular file, grants
// any right to its group or to others, or its first line is too long.
bool read_pass_file(const std::string& path, std::string* pass, std::string* error);

// Overwrites the pass phrase before its memory is given back.
void forget_pass(std::string* pass);

}  // namespace brix
