// The start-up script of device mode 100: each cmd line is either a host-side step
// (pulses, waits, a new reply limit) or a line for the device whose reply must not
// be an error.
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "vreader/serial_link.h"

namespace brix::vreader {

namespace {

// Script lines split at blanks only: a tab belongs to its word, so "wait<TAB>250" is
// a line for the device, not a wait. A reply's words end at any white space.
constexpr char kScriptSeparators[] = " ";
constexpr char kReplySeparators[] = " \t\r\n";

bool is_separator(char c, const char* separators) {
    return std::strchr(separators, c) != nullptr;
}

// Copies the n-th word (0-based) of text into out; false when there is none.
bool word_at(const char* text, const char* separators, int n, char* out, size_t room) {
    const char* p = text;
    for (int i = 0;; i++) {
        while (*p && is_separator(*p, separators)) p++;
        if (!*p) return false;
        const char* start = p;
        while (*p && !is_separator(*p, separators)) p++;
        if (i == n) {
            size_t len = static_cast<size_t>(p - start);
            if (len >= room) len = room - 1;
            std::memcpy(out, start, len);
            out[len] = '\0';
            return true;
        }
    }
}

struct ScriptLine {
    const char* text;
    bool has_arg;
    const char* arg;  // the second word, "" when there is none
    int value;        // the argument as a number, 0 when it is none
};

using StepFn = bool (*)(SerialLink& link, CardSettings& s, const ScriptLine& line);

struct ScriptRow {
    const char* word;
    StepFn step;
};

const ScriptRow kSteps[] = {
    {"reset",
     [](SerialLink& link, CardSettings&, const ScriptLine&) {
         link.reset_pulse();
         return true;
     }},
    {"stimeout",
     [](SerialLink&, CardSettings& s, const ScriptLine& l) {
         if (l.has_arg) s.stimeout = l.value;
         return true;
     }},
    {"dtr",
     [](SerialLink& link, CardSettings&, const ScriptLine& l) {
         if (l.has_arg) link.port().set_dtr(l.value != 0);
         return true;
     }},
    {"rts",
     [](SerialLink& link, CardSettings&, const ScriptLine& l) {
         if (l.has_arg) link.port().set_rts(l.value != 0);
         return true;
     }},
    {"wait",
     [](SerialLink&, CardSettings&, const ScriptLine& l) {
         if (l.has_arg) sleep_ms(l.value);
         return true;
     }},
    {"null",
     [](SerialLink& link, CardSettings& s, const ScriptLine& l) {
         link.line_exchange("", s.stimeout);
         if (!l.has_arg) return true;
         char first[kReplyRoom];
         return word_at(link.reply(), kReplySeparators, 0, first, sizeof first) && std::strcmp(first, l.arg) == 0;
     }},
};

// Any other line goes to the device as it is.
bool send_line(SerialLink& link, CardSettings& s, const char* text) {
    link.line_exchange(text, s.stimeout);
    char first[kReplyRoom];
    return word_at(link.reply(), kReplySeparators, 0, first, sizeof first) && std::strcmp(first, "ERROR") != 0;
}

bool run_line(SerialLink& link, CardSettings& s, const char* text) {
    if (std::strcmp(text, "banner") == 0) {
        link.read_line(s.stimeout);
        return true;
    }
    char first[kTextRoom];
    char arg[kTextRoom] = "";
    if (!word_at(text, kScriptSeparators, 0, first, sizeof first)) return send_line(link, s, text);
    ScriptLine line{text, word_at(text, kScriptSeparators, 1, arg, sizeof arg), arg, 0};
    line.value = line.has_arg ? std::atoi(arg) : 0;
    for (const ScriptRow& row : kSteps) {
        if (std::strcmp(row.word, first) == 0) return row.step(link, s, line);
    }
    return send_line(link, s, text);
}

}  // namespace

bool SerialLink::handshake_mode100(CardSettings& s) {
    for (size_t i = 0; i < s.script.size(); i++) {
        if (!run_line(*this, s, s.script.line(i))) return false;
    }
    return true;
}

}  // namespace brix::vreader
