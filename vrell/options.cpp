#include "vrell/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/hex.h"
#include "common/number.h"

namespace vrell {
namespace {

// The usual decimal conversion of -p: leading digits, anything else gives 0.
int number(const char* v) {
    // A leading minus sign is accepted too, so "-5" gives -5; the fkey row rejects that with its
    // own range check.
    return std::atoi(v);
}

// The length is compared first, so the loop stays inside the string. With digits 0 an empty string
// would pass, which is why take_aid tests for it separately.
bool all_hex(const char* v, size_t digits) {
    if (std::strlen(v) != digits) return false;
    for (size_t i = 0; i < digits; i++)
        if (brix::hex_digit(v[i]) < 0) return false;
    return true;
}

// A PSK of exactly 32 bytes given as at most 64 characters; anything else is
// ignored, as a mistyped PSK would be.
void take_psk(ClientSession* s, const char* v) {
    uint8_t buf[33];
    // The session is touched only after both tests pass, so an ignored value leaves an earlier PSK
    // and has_psk as they were. No message is printed, and the words that call this still report
    // success.
    if (std::strlen(v) > 64 || brix::hex_to_bytes(v, buf, sizeof buf) != 32) return;
    std::memcpy(s->psk, buf, 32);
    s->has_psk = true;
    wipe(buf, sizeof buf);
}

// Reads a secret from a file that only its owner can read; trailing blanks and
// line ends are dropped. False (with a message) otherwise.
bool read_secret_file(const char* path, std::string* out) {
    // The descriptor is opened first and fstat then looks at the descriptor, not the path. The
    // file whose mode is tested is therefore the file that is read, even if the path is renamed in
    // between.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "vrell: cannot read %s\n", path);
        return false;
    }
    // 077 covers all permission bits of group and others: 0640 & 077 is 040 and fails, while 0600
    // and 0400 give 0 and pass. Directories and devices are refused by the second test.
    if ((st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        std::fprintf(stderr, "vrell: %s must be a file of mode 0600\n", path);
        return false;
    }
    char buf[512];
    // A single read of at most 511 bytes; anything beyond that in the file is not looked at.
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // n must not be negative when it is cast to size_t below, so a failed read counts as an empty
    // file. take_pin and take_key then refuse the empty string by its length.
    if (n < 0) n = 0;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) n--;
    out->assign(buf, static_cast<size_t>(n));
    // Clears the stack copy only; out still holds the secret for the caller.
    wipe(buf, sizeof buf);
    return true;
}

bool take_pin(RunConfig* c, ClientSession* s, const char* v) {
    // A module knows PINs of 4 and 8 characters only; any other length would make
    // VERIFY send a wrong Lc.
    if (std::strlen(v) != 4 && std::strlen(v) != 8) {
        std::fprintf(stderr, "vrell: a PIN has 4 or 8 characters\n");
        return false;
    }
    s->pin = v;
    // Each session keeps its own PIN, but the global one is shared: the last of pin, rpin and
    // their file forms decides it.
    c->global_pin = v;
    return true;
}

bool take_aid(RunConfig* c, ClientSession* s, const char* v) {
    size_t n = std::strlen(v);
    // Two digits make one byte, so the count must be even and 32 digits are 16 bytes. On a refusal
    // neither the session's AID nor the global one changes.
    if (n == 0 || n > 32 || n % 2 != 0 || !all_hex(v, n)) {
        std::fprintf(stderr, "vrell: an AID is an even number of hexadecimal digits, at most 32\n");
        return false;
    }
    s->aid = v;
    c->global_aid = v;
    return true;
}

// Refuses a long value instead of cutting it, and leaves the field as it was. An empty value is
// accepted, so the serial row has to test for that before it calls this.
bool take_text(std::string* field, const char* v, size_t max, const char* what) {
    if (std::strlen(v) > max) {
        std::fprintf(stderr, "vrell: the %s has at most %zu characters\n", what, max);
        return false;
    }
    *field = v;
    return true;
}

// Sets the key and its flag together, and neither of them on a refusal. The key stays in
// hexadecimal text: 130 digits stand for 65 bytes, 64 digits for 32.
bool take_key(std::string* field, bool* check, const char* v, size_t digits, const char* what) {
    if (!all_hex(v, digits)) {
        std::fprintf(stderr, "vrell: the %s is exactly %zu hexadecimal digits\n", what, digits);
        return false;
    }
    *field = v;
    *check = true;
    return true;
}

// The secrets that may also come from a file of their own, for either session.
bool take_pin_file(RunConfig* c, ClientSession* s, const char* path) {
    std::string pin;
    return read_secret_file(path, &pin) && take_pin(c, s, pin.c_str());
}

bool take_psk_file(ClientSession* s, const char* path) {
    std::string psk;
    if (!read_secret_file(path, &psk)) return false;
    take_psk(s, psk.c_str());
    wipe(&psk[0], psk.size());
    return true;
}

bool take_sign_key(ClientSession* s, const char* v) {
    return take_key(&s->sign_key_hex, &s->sign, v, 64, "signing key");
}

bool take_sign_key_file(ClientSession* s, const char* path) {
    std::string key;
    return read_secret_file(path, &key) && take_sign_key(s, key.c_str());
}

// Only these two spellings, in this case, select GCM; any other text gives CCM without a message.
// So -H rl with another name moves the remote session off its GCM default.
uint32_t suite_of(const char* v) {
    return (std::strcmp(v, "TLS_AES_128_GCM_SHA256") == 0 || std::strcmp(v, "aesgcm") == 0) ? kSuiteGcm : kSuiteCcm;
}

void hardware(RunConfig* c, int hw, uint32_t* flags) {
    c->hw = hw;
    *flags = SF_IM_BINDER | SF_IM_DERIVE;
    // The rate depends on the module number: 2 gives 115200, 144 gives 9600 and any other number
    // 19200. This overwrites an earlier baud word, so "-H baud9600 -H mc" ends at 115200; put baud
    // after the module word to keep it.
    c->baud = hw == 2 ? 115200 : hw == 144 ? 9600 : 19200;
    c->rts_reset = hw == 2;
}

// The repeat count is stored with the line, not expanded, so a line sent 100 times takes one of
// the 128 places.
bool add_line(RunConfig* c, const char* text, int repeat) {
    if (c->script.size() >= kMaxScriptLines) {
        std::fprintf(stderr, "vrell: a script has at most %zu lines\n", kMaxScriptLines);
        return false;
    }
    if (std::strlen(text) > kMaxScriptLine) {
        std::fprintf(stderr, "vrell: a script line has at most %zu characters\n", kMaxScriptLine);
        return false;
    }
    // The length limit was tested without CR LF, so the stored text can be two characters longer
    // than kMaxScriptLine.
    c->script.push_back({std::string(text) + "\r\n", repeat});
    return true;
}

// Looks at one character only. The terminator is not a digit, so an empty string gives false, and
// a chain of these calls joined by || stops before it could read past the end.
bool digits_follow(const char* v) {
    return v[0] >= '0' && v[0] <= '9';
}

using Handler = bool (*)(RunConfig*, const char*);
using NumberHandler = bool (*)(RunConfig*, int32_t);

// A file entry and its request lines. A ".bin" file that cannot be read makes no
// entry and no line; a name without ".bin" for decryption is an error.
bool add_file(RunConfig* c, const char* path, FileAction action) {
    bool decrypt = action == FileAction::decrypt_r || action == FileAction::decrypt_h;
    size_t n = std::strlen(path);
    // The minimum of 5 asks for at least one character before ".bin", and it also keeps path + n -
    // 4 inside the string for short names.
    if (decrypt && (n < 5 || std::strcmp(path + n - 4, ".bin") != 0)) {
        std::fprintf(stderr, "vrell: %s: only a .bin file is decrypted\n", path);
        return false;
    }
    FileEntry e;
    std::vector<std::string> lines;
    // The current next_meta and next_fkey go into this entry, so their words must precede the file
    // word. add_file does not clear them afterwards.
    if (!make_file_entry(path, c->next_meta, c->next_fkey, action, &e, &lines)) {
        // The comma expression prints and then yields true, so parsing goes on without this file.
        // A failed encryption entry returns false instead and ends parsing.
        if (decrypt) return std::fprintf(stderr, "vrell: %s cannot be read\n", path), true;
        std::fprintf(
            stderr,
            "vrell: no file entry for %s (metadata without blanks, names and metadata of at most 1023 characters)\n",
            path);
        return false;
    }
    // Tested with all the new lines counted and before anything is added, so a refusal leaves no
    // entry without its lines. With 127 lines present, a file that needs two is refused, since 129
    // is over 128.
    if (c->script.size() + lines.size() > kMaxScriptLines) {
        std::fprintf(stderr, "vrell: a script has at most %zu lines\n", kMaxScriptLines);
        return false;
    }
    // When the table is full the new entry takes the place of the last one, so the size never
    // passes kMaxFileEntries here.
    if (c->files.size() >= kMaxFileEntries) c->files.pop_back();
    c->files.push_back(std::move(e));
    for (std::string& l : lines) c->script.push_back(ScriptLine{std::move(l), 1});
    return true;
}

// What follows a word in its argument.
enum class Takes {
    Nothing,  // the argument is the word alone
    Number,   // a whole decimal number
    Count,    // a number that begins with a digit (no sign)
    Text,     // anything, possibly nothing
};

struct Word {
    const char* word;
    Takes takes;
    Handler apply;         // Nothing and Text
    NumberHandler number;  // Number and Count
};

constexpr Word flag_word(const char* w, Handler h) {
    return {w, Takes::Nothing, h, nullptr};
}
constexpr Word text_word(const char* w, Handler h) {
    return {w, Takes::Text, h, nullptr};
}
constexpr Word number_word(const char* w, NumberHandler h, Takes takes = Takes::Number) {
    return {w, takes, nullptr, h};
}

void hardware_word(RunConfig* c, int32_t hw, bool remote) {
    uint32_t flags = 0;
    hardware(c, hw, &flags);
    if (remote)
        c->remote.flags |= flags;
    else
        c->main.flags = flags;
}

// Tried in this order; the first word that the argument begins with and whose value
// follows it applies. The file forms come before the words they extend, so that
// "pskfile" is not read as a PSK.
const Word kWords[] = {
    text_word("enc", [](RunConfig* c, const char* v) { return add_file(c, v, FileAction::encrypt_r); }),
    text_word("dec", [](RunConfig* c, const char* v) { return add_file(c, v, FileAction::decrypt_r); }),
    text_word("Enc", [](RunConfig* c, const char* v) { return add_file(c, v, FileAction::encrypt_h); }),
    text_word("Dec", [](RunConfig* c, const char* v) { return add_file(c, v, FileAction::decrypt_h); }),
    text_word("meta",
              [](RunConfig* c, const char* v) { return take_text(&c->next_meta, v, kMaxFileText, "metadata"); }),
    number_word("fkey",
                [](RunConfig* c, int32_t k) {
                    if (k < 0 || k > 255) return std::fprintf(stderr, "vrell: fkey takes 0 to 255\n"), false;
                    return c->next_fkey = k, true;
                }),
    flag_word("noconsole", [](RunConfig* c, const char*) { return c->console = false, true; }),
    flag_word("console", [](RunConfig* c, const char*) { return c->console = true, true; }),
    flag_word("forever", [](RunConfig* c, const char*) { return c->console = c->repeat = true, true; }),
    number_word("timeout",
                [](RunConfig* c, int32_t v) {
                    c->main.time_limit = c->remote.time_limit = v;
                    return true;
                }),
    number_word("rstwait", [](RunConfig* c, int32_t v) { return c->reset_wait = v, true; }),
    flag_word("quiet",
              [](RunConfig* c, const char*) {
                  c->main.quiet = c->remote.quiet = true;
                  c->tracing = false;
                  return true;
              }),
    flag_word("verbose",
              [](RunConfig* c, const char*) {
                  c->main.quiet = false;
                  c->tracing = true;
                  return true;
              }),
    flag_word("noreset", [](RunConfig* c, const char*) { return c->serial_reset = false, true; }),
    flag_word("reset", [](RunConfig* c, const char*) { return c->serial_reset = true, true; }),
    number_word("baud", [](RunConfig* c, int32_t v) { return c->baud = v, true; }),
    flag_word("im",
              [](RunConfig* c, const char*) {
                  c->hw = 0;
                  c->main.flags = SF_IM_BINDER | SF_IM_DERIVE;
                  c->baud = 19200;
                  c->rts_reset = false;
                  return true;
              }),
    flag_word("noim",
              [](RunConfig* c, const char*) {
                  c->hw = 0;
                  c->rts_reset = false;
                  c->main.flags = 0;
                  return true;
              }),
    flag_word("rnoim",
              [](RunConfig* c, const char*) {
                  c->hw = 0;
                  c->rts_reset = false;
                  c->remote.flags = 0;
                  return true;
              }),
    flag_word("tc", [](RunConfig* c, const char*) { return hardware(c, 1, &c->main.flags), true; }),
    flag_word("mc", [](RunConfig* c, const char*) { return hardware(c, 2, &c->main.flags), true; }),
    // hw and rhw count only with digits behind them: -H rhwww.host is rh.
    number_word(
        "hw", [](RunConfig* c, int32_t hw) { return hardware_word(c, hw, false), true; }, Takes::Count),
    number_word(
        "rhw", [](RunConfig* c, int32_t hw) { return hardware_word(c, hw, true), true; }, Takes::Count),
    text_word("rh", [](RunConfig* c, const char* v) { return take_text(&c->remote.host, v, 255, "host name"); }),
    text_word("rS", [](RunConfig* c,
                       const char* v) { return take_text(&c->remote.server_name, v, kMaxServerName, "server name"); }),
    text_word("rl", [](RunConfig* c, const char* v) { return c->remote.suite = suite_of(v), true; }),
    number_word("com",
                [](RunConfig* c, int32_t v) {
                    c->com_port = v;
                    c->serial_by_name = false;
                    return true;
                }),
    text_word("certfile",
              [](RunConfig* c, const char* v) { return take_text(&c->cert_file, v, 255, "certificate file"); }),
    text_word("serial",
              [](RunConfig* c, const char* v) {
                  if (*v == '\0') return std::fprintf(stderr, "vrell: -H serial takes the device's path\n"), false;
                  return c->serial_by_name = take_text(&c->serial_name, v, 255, "serial device name");
              }),
    flag_word("ttcrypto", [](RunConfig* c, const char*) { return c->ttcrypto = true, true; }),
    flag_word("tttlsim", [](RunConfig* c, const char*) { return c->tttlsim = true, true; }),
    text_word("pinfile", [](RunConfig* c, const char* v) { return take_pin_file(c, &c->main, v); }),
    text_word("pin", [](RunConfig* c, const char* v) { return take_pin(c, &c->main, v); }),
    text_word("aid", [](RunConfig* c, const char* v) { return take_aid(c, &c->main, v); }),
    text_word("rpinfile", [](RunConfig* c, const char* v) { return take_pin_file(c, &c->remote, v); }),
    text_word("rpin", [](RunConfig* c, const char* v) { return take_pin(c, &c->remote, v); }),
    text_word("rpskfile", [](RunConfig* c, const char* v) { return take_psk_file(&c->remote, v); }),
    text_word("rpsk", [](RunConfig* c, const char* v) { return take_psk(&c->remote, v), true; }),
    number_word("rp", [](RunConfig* c, int32_t v) { return c->remote.port = v, true; }),
    text_word("raid", [](RunConfig* c, const char* v) { return take_aid(c, &c->remote, v); }),
    flag_word("rimvrell",
              [](RunConfig* c, const char*) {
                  c->main.flags = SF_REMOTE_BINDER | SF_REMOTE_DERIVE;
                  c->remote.flags = SF_VRELL_PEER;
                  return true;
              }),
    flag_word("rimask",
              [](RunConfig* c, const char*) {
                  c->main.flags = SF_REMOTE_BINDER | SF_REMOTE_DERIVE;
                  c->remote.flags = SF_VRELL_PEER | SF_DERIVE_ALT;
                  return true;
              }),
    flag_word("rim",
              [](RunConfig* c, const char*) { return c->main.flags = SF_REMOTE_BINDER | SF_REMOTE_DERIVE, true; }),
    text_word("pskfile", [](RunConfig* c, const char* v) { return take_psk_file(&c->main, v); }),
    text_word("psk", [](RunConfig* c, const char* v) { return take_psk(&c->main, v), true; }),
    text_word("identity",
              [](RunConfig* c, const char* v) { return take_text(&c->main.identity, v, kMaxIdentity, "identity"); }),
    text_word("ridentity",
              [](RunConfig* c, const char* v) { return take_text(&c->remote.identity, v, kMaxIdentity, "identity"); }),
    text_word(
        "rauth",
        [](RunConfig* c, const char* v) { return take_key(&c->remote.ca_key_hex, &c->remote.auth, v, 130, "CA key"); }),
    text_word("auth", [](RunConfig* c,
                         const char* v) { return take_key(&c->main.ca_key_hex, &c->main.auth, v, 130, "CA key"); }),
    text_word("rsignfile", [](RunConfig* c, const char* v) { return take_sign_key_file(&c->remote, v); }),
    text_word("rsign", [](RunConfig* c, const char* v) { return take_sign_key(&c->remote, v); }),
    text_word("signfile", [](RunConfig* c, const char* v) { return take_sign_key_file(&c->main, v); }),
    text_word("sign", [](RunConfig* c, const char* v) { return take_sign_key(&c->main, v); }),
    text_word("#", [](RunConfig* c, const char* v) { return add_line(c, v, 1); }),
    text_word("*", [](RunConfig* c, const char* v) { return add_line(c, v, 1); }),
    text_word("@",
              [](RunConfig* c, const char* v) {
                  // Exactly three digits and a count of 1 to 999: 0 would send forever.
                  if (!digits_follow(v) || !digits_follow(v + 1) || !digits_follow(v + 2)) {
                      std::fprintf(stderr, "vrell: @ takes exactly three digits\n");
                      return false;
                  }
                  int count = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
                  if (count < 1) {
                      std::fprintf(stderr, "vrell: @ takes a count of 1 to 999\n");
                      return false;
                  }
                  return add_line(c, v + 3, count);
              }),
    flag_word("banner", [](RunConfig* c, const char*) { return c->banner = true, true; }),
};

}  // namespace

RunConfig::RunConfig() {
    // The sessions point at each other inside this object, and the remote computations reach their
    // peer through main.next. A memberwise copy of a RunConfig would keep pointers into the
    // original, so pass it by pointer or reference.
    main.next = &remote;
    remote.prev = &main;
    main.host = remote.host = "127.0.0.1";
    main.server_name = remote.server_name = "localhost";
    main.port = 8888;
    remote.port = 444;
    main.suite = kSuiteCcm;
    remote.suite = kSuiteGcm;
}

void server_mode_defaults(RunConfig* c) {
    c->main.port = 444;
    // Sets the session's AID and the global one alike. A later aid word replaces both, while raid
    // replaces the global one and leaves main's as it is.
    c->main.aid = c->global_aid = "010203040500";
    c->main.time_limit = 60;
    c->main.flags = SF_IM_BINDER | SF_IM_DERIVE;
    c->serial_reset = true;
}

int apply_word(RunConfig* c, const char* arg) {
    for (const Word& w : kWords) {
        const size_t n = std::strlen(w.word);
        if (std::strncmp(arg, w.word, n) != 0) continue;
        const char* v = arg + n;
        // A word that is only the start of the argument applies when its value follows:
        // "resetx" is no reset, "timeout30x" no time limit.
        switch (w.takes) {
            case Takes::Nothing:
                if (*v != '\0') continue;
                return w.apply(c, v) ? 0 : -1;
            case Takes::Count:
                if (!digits_follow(v)) continue;
                [[fallthrough]];
            case Takes::Number: {
                int32_t value;
                if (!brix::parse_int32(v, &value)) continue;
                return w.number(c, value) ? 0 : -1;
            }
            case Takes::Text:
                return w.apply(c, v) ? 0 : -1;
        }
    }
    std::fprintf(stderr, "Unknown -H option %s\n", arg);
    return -1;
}

int parse_options(RunConfig* c, int argc, char** argv, int first) {
    static const char kValueLetters[] = "bhklpqvABEFHLMOSWZ13?";
    static const char kFlagLetters[] = "csV";
    for (int i = first; i < argc; i++) {
        const char* a = argv[i];
        if (a[0] != '-') break;
        if (std::strcmp(a, "--") == 0) break;
        char letter = a[1];
        // These two end parsing with success, and options after them are not read. The letters c
        // and s below are stepped over without taking a value.
        if (letter == 'V' || letter == '?') break;
        if (letter == 'c' || letter == 's') continue;
        // A lone "-" must be caught first, because strchr given '\0' finds the terminator of the
        // list and would accept it. A letter in neither list ends parsing with 0, like a plain
        // argument; a listed letter with no case below is reported and gives -1.
        if (letter == '\0' ||
            (std::strchr(kValueLetters, letter) == nullptr && std::strchr(kFlagLetters, letter) == nullptr))
            break;
        // The value is the rest of this argument or, if that is empty, the next one: "-p443" and
        // "-p 443" are equal. The next argument is taken even when it begins with '-'.
        const char* v = a + 2;
        if (*v == '\0') {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vrell: option %s needs a value\n", a);
                return -1;
            }
            v = argv[++i];
        }
        switch (letter) {
            case 'h':
                if (!take_text(&c->main.host, v, 255, "host name")) return -1;
                break;
            case 'p':
                c->main.port = number(v);
                break;
            case 'S':
                if (!take_text(&c->main.server_name, v, kMaxServerName, "server name")) return -1;
                break;
            case 'l':
                c->main.suite = suite_of(v);
                break;
            case 'H':
                if (apply_word(c, v) != 0) return -1;
                break;
            default:
                std::fprintf(stderr, "Unknown option %s\n", a);
                return -1;
        }
    }
    return 0;
}

}  // namespace vrell
