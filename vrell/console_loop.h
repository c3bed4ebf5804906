// The console and script loop over an open client session: lines typed at the
// console, the repeated "?00" probe, or the script of -H lines, each sent and its
// reply printed.
#pragma once
#include <cstdio>

#include "vrell/options.h"

namespace vrell {

// Runs until the script ends, the console says "!" or ":" or its input ends, or a
// send or receive fails. `in` is the console's input. 0 when the loop did what it was
// asked: it ended that way and every file entry got its key and was sealed or
// opened; -1 otherwise, with the reason in s->failure.
int console_loop(RunConfig* cfg, ClientSession* s, FILE* in);

// Reads one blank-separated word of at most `room` - 1 characters into word. 1 on
// a word, 0 at the end of the input, -1 for a word too long (its rest is skipped).
int read_word(FILE* in, char* word, size_t room);

// The bytes a binary script line sends: its command text unchanged, then its
// hexadecimal digits decoded, then CR LF. Returns the length, -1 when it does not
// fit in `room`.
int binary_line(const std::string& line, uint8_t* out, size_t room);

}  // namespace vrell
