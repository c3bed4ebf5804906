// cardconfig.txt: the virtual reader names and the settings of the serial link and the
// PLIX client. One table of keys drives the reader; a key is added by adding a row.
#pragma once
#include <PCSC/winscard.h>

#include <cstddef>

namespace brix::vreader {

constexpr size_t kTextRoom = 128;         // names, file names, pass phrase: 127 characters
constexpr size_t kMaxReaders = 127;       // seid lines kept
constexpr size_t kMaxScriptLines = 64;    // cmd lines kept
constexpr size_t kConfigLineRoom = 1024;  // one line of the file: 1023 characters

// Protocol values reported to callers.
constexpr int kProtocolT0 = SCARD_PROTOCOL_T0;
constexpr int kProtocolT1 = SCARD_PROTOCOL_T1;

// The start-up script of the serial devices: the cmd lines, in file order.
class StartupScript {
public:
    size_t size() const { return count_; }
    // The line at index i, or nullptr past the end.
    const char* line(size_t i) const { return i < count_ ? lines_[i] : nullptr; }
    // False (nothing stored) when the script is full or the text too long.
    bool append(const char* text, size_t len);
    void clear() { count_ = 0; }

private:
    char lines_[kMaxScriptLines][kTextRoom] = {};
    size_t count_ = 0;
};

// The reader names of the seid lines, in file order.
class ReaderNames {
public:
    size_t size() const { return count_; }
    const char* name(size_t i) const { return i < count_ ? names_[i] : nullptr; }
    bool append(const char* text, size_t len);
    void clear() { count_ = 0; }

private:
    char names_[kMaxReaders][kTextRoom] = {};
    size_t count_ = 0;
};

struct CardSettings {
    char ca[kTextRoom] = "root.pem";
    char cert[kTextRoom] = "client.pem";
    char key[kTextRoom] = "clientkey.pem";
    char password[kTextRoom] = "vimbor";
    int protocol = kProtocolT1;
    int stimeout = 60000;
    int stxtimeout = 0;
    int sbaud = 115200;
    int smode = 0;
    bool debug = false;
    bool sflush = true;
    // "1": the PC/SC drop-in asks a serial device for its card's answer-to-reset with
    // the line "atr" after the connect handshake (devices that know the line answer
    // it in hexadecimal; any other answer keeps the designed one).
    bool satr = false;
    // Time limit of a remote reader's connect, handshake, send and each reply, in ms
    // (values of 0 or less take the default).
    int rtimeout = 10000;
    StartupScript script;
};

// Reads the file at `path` into `names` (cleared first) and `settings` (only the keys
// present change; cmd lines are appended). A missing file leaves both as they are,
// apart from the cleared names. Refused lines (table full, text too long) are reported
// on stderr and skipped. Returns false when the file could not be opened.
bool cardconfig_read(const char* path, ReaderNames& names, CardSettings& settings);

// The same over text already in memory (one line per LF).
void cardconfig_parse(const char* text, size_t len, ReaderNames& names, CardSettings& settings);

// The file to read: $BRIX_CARDCONFIG when set and not empty, else ./cardconfig.txt.
const char* cardconfig_path();

}  // namespace brix::vreader
