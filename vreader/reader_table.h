// The virtual readers: names from cardconfig.txt, the kind each name implies, the
// card handles and answers-to-reset derived from a reader's number, and the
// process-wide state the exported functions work on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "vreader/card_config.h"
#include "vreader/remote_reader.h"
#include "vreader/serial_link.h"
#include "vreader/vreader.h"

namespace brix::vreader {

enum class ReaderKind { kInvalid, kSerial, kRemote };

// Serial readers are named COMn/label, remote ones host:port/name.
ReaderKind reader_kind(const char* name);

constexpr int kRemoteHandleBase = 1023;  // reader 1 -> 1024
constexpr int kSerialHandleBase = 2047;  // reader 1 -> 2048
constexpr int kHandleSpan = 1024;
static_assert(kRemoteHandleBase + 1 == kHandleFirst && kSerialHandleBase + kHandleSpan == kHandleLast,
              "the handles given out are those the library's header promises");

// A card handle split into kind and reader number; kind kInvalid for anything that
// is not a virtual reader handle.
struct HandleRef {
    ReaderKind kind = ReaderKind::kInvalid;
    int number = 0;
};
HandleRef handle_split(long handle);
long handle_of(ReaderKind kind, int number);

constexpr size_t kAtrLength = 9;
// "COMX" or "PLIX" and the reader number as three digits, behind 3B 07.
void build_atr(ReaderKind kind, int number, uint8_t out[kAtrLength]);

// The last look at a reader that no handle holds (see presence.h).
struct PresenceCache {
    std::mutex mutex;  // one look at a time per reader
    bool valid = false;
    int64_t at_ms = 0;
    Presence state = Presence::kUnavailable;
    CardAtr atr;
};

struct VirtualReader {
    bool connected = false;
    // The transport is used by one call at a time: a program may wait for events in
    // one thread while another exchanges APDUs.
    std::mutex io;
    // The card of the connected handle went away (its port failed, another session
    // took it over): the handle reports a removed card until it is disconnected.
    bool card_gone = false;
    // The card's own answer-to-reset as the server or device last reported it; empty
    // when it gave none.
    CardAtr atr;
    SerialLink serial;
    RemoteReader remote;
    PresenceCache presence;
};

// The reader table: numbers 1..size(), names from the seid lines.
class ReaderTable {
public:
    size_t size() const { return names_.size(); }
    // nullptr for a number outside 1..size().
    VirtualReader* reader(int number);
    const char* name(int number) const;
    // The number of the first reader with exactly this name, or 0.
    int find(const char* name) const;
    // Drops every reader (closing what is still open) and takes the new names.
    void rebuild(const ReaderNames& names);

private:
    ReaderNames names_;
    VirtualReader readers_[kMaxReaders];
};

struct LibraryState {
    CardSettings settings;
    ReaderTable table;
};

// The one state of the process.
LibraryState& library();

}  // namespace brix::vreader
