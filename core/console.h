// Numbered output channels: 0 system, 1 TLS relay, slot number + 2 for each slot,
// further numbers for verbose sessions.
#pragma once
#include <cstddef>

namespace brix {

constexpr int kConsoleChannels = 266;
constexpr size_t kConsoleMessageRoom = 64000;

// A window front end receives every message of a channel; without one, messages go to
// standard output under the console rules.
using ConsoleSink = void (*)(int channel, const char* text, int len);
void console_set_sink(ConsoleSink sink);

// The console of a verbose session of either service (sids are unique across them).
inline int session_channel(int sid) { return 202 + sid % 64; }

// Formats and writes one message. Returns the formatted length, or 0 when nothing was
// written.
int console_print(int channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace brix
