// The two words that every program of the project answers alike, whatever else its
// command line means.
#pragma once
#include <cstdio>

namespace brix {

// When an argument before any "--" is --help or --version, prints the usage (through
// print_usage, on standard output) or "<program> <version>" and returns true: the caller
// then exits with status 0 without starting anything. These words win over any other
// meaning an argument has for the program (a configuration prefix, a search word).
bool answer_help_or_version(int argc, char** argv, const char* program, void (*print_usage)(std::FILE*));
bool answer_help_or_version(int argc, char** argv, const char* program, const char* usage);

}  // namespace brix
