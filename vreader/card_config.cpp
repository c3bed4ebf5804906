/*
 * Turns the configuration text into reader names and settings, one character at a time. Both entry
 * points clear the names and feed a LineFeeder, which gathers a line and hands it to process_line;
 * that splits off key and value, finds the key in kKeys and runs the row's function on the
 * ConfigTarget. A repeated key overwrites its earlier value, while seid and cmd lines add up.
 * Reading ends at the first key without a value, and what was taken before it stays.
 */
#include "vreader/card_config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace brix::vreader {

namespace {

// A tab is no separator, so it stays part of a word.
bool is_separator(char c) {
    return c == ' ' || c == '\r' || c == '\n';
}

// Text of 127 characters fits with its terminator, 128 is refused; dst is then untouched, so a
// refused setting keeps its former value.
bool copy_bounded(char* dst, const char* text, size_t len) {
    if (len >= kTextRoom) return false;
    std::memcpy(dst, text, len);
    dst[len] = '\0';
    return true;
}

// A word of the line: start and length within it.
struct Word {
    const char* text = nullptr;
    size_t len = 0;
    bool present() const { return text != nullptr; }
};

// Leaves *pos on the separator that ended the word, or at len. The word points into the line
// without a terminator, so it must be used with its length.
Word next_word(const char* line, size_t len, size_t* pos) {
    size_t i = *pos;
    while (i < len && is_separator(line[i])) i++;
    Word w;
    if (i == len) {
        *pos = i;
        return w;
    }
    size_t start = i;
    while (i < len && !is_separator(line[i])) i++;
    w.text = line + start;
    w.len = i - start;
    *pos = i;
    return w;
}

// Signed decimal as the leading part of the word; false when it holds no number.
bool parse_int(const Word& w, int* out) {
    char buf[32];
    if (w.len >= sizeof buf) return false;
    std::memcpy(buf, w.text, w.len);
    buf[w.len] = '\0';
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(buf, &end, 10);
    // end stays at buf when no digit was found. Trailing characters are accepted: "250ms" gives
    // 250.
    if (end == buf || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// Only the single character 1 counts: "01" or "yes" switches debug, sflush and satr off, and makes
// tx choose T=0.
bool is_one(const Word& w) {
    return w.len == 1 && w.text[0] == '1';
}

// What a row gets: the value word, and the text that follows the key's first
// character after it (the cmd lines keep blanks and quotes from there).
struct KeyInput {
    Word value;
    const char* after_key;
    size_t after_len;
};

struct ConfigTarget {
    ReaderNames& names;
    CardSettings& settings;
};

using ApplyFn = bool (*)(ConfigTarget& t, const KeyInput& in);

struct KeyRow {
    const char* key;
    ApplyFn apply;  // false when the line was refused
};

bool set_text(char* dst, const KeyInput& in) {
    return copy_bounded(dst, in.value.text, in.value.len);
}

// Text that is no number leaves the setting unchanged, and the row still returns true, so no
// message appears.
void set_int(int* dst, const KeyInput& in) {
    int v;
    if (parse_int(in.value, &v)) *dst = v;
}

// Works on the text behind the key rather than the value word, so blanks survive: cmd "AT X"
// stores AT X. The text ends at the next quote or CR; cmd "" stores an empty line, which takes a
// slot.
bool append_command(ConfigTarget& t, const KeyInput& in) {
    const char* p = in.after_key;
    const char* end = in.after_key + in.after_len;
    while (p < end && *p == '"') p++;
    const char* q = p;
    while (q < end && *q != '"' && *q != '\r' && *q != '\n') q++;
    return t.settings.script.append(p, static_cast<size_t>(q - p));
}

const KeyRow kKeys[] = {
    {"seid", [](ConfigTarget& t, const KeyInput& in) { return t.names.append(in.value.text, in.value.len); }},
    {"ca", [](ConfigTarget& t, const KeyInput& in) { return set_text(t.settings.ca, in); }},
    {"cert", [](ConfigTarget& t, const KeyInput& in) { return set_text(t.settings.cert, in); }},
    {"key", [](ConfigTarget& t, const KeyInput& in) { return set_text(t.settings.key, in); }},
    {"password", [](ConfigTarget& t, const KeyInput& in) { return set_text(t.settings.password, in); }},
    {"tx",
     [](ConfigTarget& t, const KeyInput& in) {
         t.settings.protocol = is_one(in.value) ? kProtocolT1 : kProtocolT0;
         return true;
     }},
    {"stimeout", [](ConfigTarget& t, const KeyInput& in) { return set_int(&t.settings.stimeout, in), true; }},
    {"stxtimeout", [](ConfigTarget& t, const KeyInput& in) { return set_int(&t.settings.stxtimeout, in), true; }},
    {"sbaud", [](ConfigTarget& t, const KeyInput& in) { return set_int(&t.settings.sbaud, in), true; }},
    {"smode", [](ConfigTarget& t, const KeyInput& in) { return set_int(&t.settings.smode, in), true; }},
    {"debug",
     [](ConfigTarget& t, const KeyInput& in) {
         t.settings.debug = is_one(in.value);
         return true;
     }},
    {"sflush",
     [](ConfigTarget& t, const KeyInput& in) {
         t.settings.sflush = is_one(in.value);
         return true;
     }},
    {"satr",
     [](ConfigTarget& t, const KeyInput& in) {
         t.settings.satr = is_one(in.value);
         return true;
     }},
    {"rtimeout", [](ConfigTarget& t, const KeyInput& in) { return set_int(&t.settings.rtimeout, in), true; }},
    {"cmd", append_command},
};

// The length is compared first because the word has no terminator; memcmp then stays within both
// strings. Case matters.
const KeyRow* find_key(const Word& w) {
    for (const KeyRow& row : kKeys) {
        if (std::strlen(row.key) == w.len && std::memcmp(row.key, w.text, w.len) == 0) return &row;
    }
    return nullptr;
}

// One line without its line feed. Returns false when the reading must stop.
bool process_line(ConfigTarget& t, const char* line, size_t len, int line_no) {
    size_t pos = 0;
    Word key = next_word(line, len, &pos);
    if (!key.present() || key.text[0] == '/' || key.text[0] == '*') return true;
    // For "cmd ATZ" key_end is 3, so after_key starts at index 4 and after_len is 7 - 3 - 1 = 3.
    size_t key_end = pos;
    Word value = next_word(line, len, &pos);
    // Even an unknown key ends the reading when it has no value; with one, it is skipped silently.
    if (!value.present()) return false;
    const KeyRow* row = find_key(key);
    if (!row) return true;
    // A value exists, so at least one separator follows the key.
    KeyInput in{value, line + key_end + 1, len - key_end - 1};
    if (!row->apply(t, in)) {
        std::fprintf(stderr, "cardconfig.txt line %d: %s refused (too long or table full)\n", line_no, row->key);
    }
    return true;
}

// Feeds lines to process_line, each cut at 1023 characters (the rest of a longer line
// is dropped, not read as a line of its own).
class LineFeeder {
public:
    explicit LineFeeder(ConfigTarget& t) : t_(t) {}
    // False once the reading has stopped.
    bool put(char c) {
        if (stopped_) return false;
        if (c == '\n') return flush();
        // The last byte is kept for the terminator that flush() writes.
        if (len_ < kConfigLineRoom - 1) buf_[len_++] = c;
        return true;
    }
    bool flush() {
        if (stopped_) return false;
        line_no_++;
        buf_[len_] = '\0';
        if (!process_line(t_, buf_, len_, line_no_)) stopped_ = true;
        len_ = 0;
        return !stopped_;
    }
    // True for a last line without a line feed, which the callers must flush themselves.
    bool pending() const { return len_ > 0; }

private:
    ConfigTarget& t_;
    char buf_[kConfigLineRoom] = {};
    size_t len_ = 0;
    int line_no_ = 0;
    bool stopped_ = false;
};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool StartupScript::append(const char* text, size_t len) {
    // The count is tested first, so a full table is never indexed, and it moves only after the
    // copy, so a refused line leaves no gap.
    if (count_ >= kMaxScriptLines || !copy_bounded(lines_[count_], text, len)) return false;
    count_++;
    return true;
}

bool ReaderNames::append(const char* text, size_t len) {
    if (count_ >= kMaxReaders || !copy_bounded(names_[count_], text, len)) return false;
    count_++;
    return true;
}

void cardconfig_parse(const char* text, size_t len, ReaderNames& names, CardSettings& settings) {
    names.clear();
    ConfigTarget t{names, settings};
    auto feeder = std::make_unique<LineFeeder>(t);
    for (size_t i = 0; i < len; i++) {
        if (!feeder->put(text[i])) return;
    }
    if (feeder->pending()) feeder->flush();
}

bool cardconfig_read(const char* path, ReaderNames& names, CardSettings& settings) {
    names.clear();
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "r"));
    if (!f) return false;
    ConfigTarget t{names, settings};
    auto feeder = std::make_unique<LineFeeder>(t);
    // An int, so that EOF stays distinct from a byte of value FF.
    int c;
    while ((c = std::fgetc(f.get())) != EOF) {
        if (!feeder->put(static_cast<char>(c))) return true;
    }
    if (feeder->pending()) feeder->flush();
    return true;
}

const char* cardconfig_path() {
    const char* env = std::getenv("BRIX_CARDCONFIG");
    return env && env[0] ? env : "cardconfig.txt";
}

}  // namespace brix::vreader
