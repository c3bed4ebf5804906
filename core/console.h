// Numbered output channels: 0 system, 1 TLS relay, slot number + 2 for each slot,
// further numbers for verbose sessions.
#pragma once
#include <cstddef>
#include <cstdint>

namespace brix {

constexpr int kConsoleChannels = 266;
constexpr size_t kConsoleMessageRoom = 64000;

// A window front end receives every message of a channel and returns false when it
// dropped it (its console is closed); without one, messages go to standard output under
// the console rules.
using ConsoleSink = bool (*)(int channel, const char* text, int len);
void console_set_sink(ConsoleSink sink);

// The console of a verbose session of either service (sids are unique across them).
inline int session_channel(int sid) {
    return 202 + sid % 64;
}

// What a window front end does with the console of a verbose session: open it with its
// title (returning once it is open or refused), retitle it, and let it go when the
// session ends. Called on session threads holding no slot, session or console lock.
struct SessionConsoleHooks {
    void (*open)(int channel, const char* title);
    void (*retitle)(int channel, const char* title);
    void (*end)(int channel, bool close_window);
};
void console_set_session_hooks(const SessionConsoleHooks* hooks);

// Takes what the settings say of the consoles: whether channels 0 and 1 print without
// a sink, and whether a session's console closes when the session ends. Until then
// all three are on, as their defaults are.
struct Settings;
void console_configure(const Settings& settings);

// Without hooks these do nothing.
void console_session_open(int channel, const char* title);
void console_session_title(int channel, const char* title);
// After the session's close delay: the console closes when close_session_console is yes.
void console_session_end(int channel);

// Formats and writes one message. Returns the formatted length, or 0 when nothing was
// written. Without a window front end the message goes to standard output (queued
// for the writer thread once console_start_writer was called); when standard output is the journal, every line
// carries its priority (<3> errors, <4> warnings, <6> the rest, <7> the slots' trace).
int console_print(int channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same with the journal priority of every line of the message given (0 to 7).
int console_print_priority(int priority, int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
constexpr int kPriorityError = 3;
constexpr int kPriorityWarning = 4;

// Bytes for standard output, in turn with the queued messages, whatever the console's
// settings: a line (with its journal priority) or bytes as they are (a terminal's
// title sequence).
void console_write_raw(const char* bytes, size_t len, bool line = false);

// From now on messages are queued for a writer thread instead of written by their
// caller (the servers: a stalled standard output must not stall a session).
void console_start_writer();

// Waits (at most 2 s) until the queued messages are written: before the process ends.
void console_flush();
// Messages dropped because standard output did not keep up.
uint64_t console_lines_dropped();

}  // namespace brix
