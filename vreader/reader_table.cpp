/*
 * Maps between reader names, one-based reader numbers, card handles and designed answers-to-reset,
 * and holds the process-wide state. A name's position in the list gives its number, which also
 * selects the VirtualReader slot, so names and slots must change together, as rebuild does.
 */
#include "vreader/reader_table.h"

#include <cstdio>
#include <cstring>

namespace brix::vreader {

ReaderKind reader_kind(const char* name) {
    while (*name == '/') name++;
    const char* slash = std::strchr(name, '/');
    size_t part = slash ? static_cast<size_t>(slash - name) : std::strlen(name);
    if (part == 0) return ReaderKind::kInvalid;
    // Tested before the remote form, because "COM3/label" also has text after its slash.
    if (part > 3 && std::strncmp(name, "COM", 3) == 0) return ReaderKind::kSerial;
    if (slash && slash[1] != '\0') return ReaderKind::kRemote;
    return ReaderKind::kInvalid;
}

// The ranges meet without overlapping: 1024 to 2047 are remote readers 1 to 1024, 2048 to 3071
// serial ones.
HandleRef handle_split(long handle) {
    HandleRef ref;
    if (handle > kSerialHandleBase && handle <= kSerialHandleBase + kHandleSpan) {
        ref.kind = ReaderKind::kSerial;
        ref.number = static_cast<int>(handle - kSerialHandleBase);
    } else if (handle > kRemoteHandleBase && handle <= kRemoteHandleBase + kHandleSpan) {
        ref.kind = ReaderKind::kRemote;
        ref.number = static_cast<int>(handle - kRemoteHandleBase);
    }
    return ref;
}

long handle_of(ReaderKind kind, int number) {
    return number + (kind == ReaderKind::kSerial ? kSerialHandleBase : kRemoteHandleBase);
}

void build_atr(ReaderKind kind, int number, uint8_t out[kAtrLength]) {
    char text[12];
    // Reader 5 gives "COMX005" or "PLIX005"; the remainder keeps the number at three digits, so
    // the text is always the 7 characters copied below, without the terminator.
    std::snprintf(text, sizeof text, "%s%03u", kind == ReaderKind::kSerial ? "COMX" : "PLIX",
                  static_cast<unsigned>(number) % 1000u);
    out[0] = 0x3B;
    out[1] = 0x07;
    std::memcpy(out + 2, text, 7);
}

VirtualReader* ReaderTable::reader(int number) {
    if (number < 1 || static_cast<size_t>(number) > names_.size()) return nullptr;
    return &readers_[number - 1];
}

const char* ReaderTable::name(int number) const {
    if (number < 1) return nullptr;
    return names_.name(static_cast<size_t>(number - 1));
}

// With duplicate names only the first can be found.
int ReaderTable::find(const char* name) const {
    for (size_t i = 0; i < names_.size(); i++) {
        if (std::strcmp(names_.name(i), name) == 0) return static_cast<int>(i + 1);
    }
    return 0;
}

void ReaderTable::rebuild(const ReaderNames& names) {
    for (VirtualReader& r : readers_) {
        r.connected = false;
        r.serial.close();
        r.remote.close();
    }
    names_ = names;
}

LibraryState& library() {
    // Initialisation of a function's static is thread-safe, so concurrent first calls share one
    // state.
    static LibraryState* state = new LibraryState();  // never destroyed: callers may outlive statics
    return *state;
}

}  // namespace brix::vreader
