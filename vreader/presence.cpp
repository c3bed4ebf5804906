#include "vreader/presence.h"

#include <sys/stat.h>

#include <cstdio>

#include "common/port_path.h"
#include "platform/clock.h"

namespace brix::vreader {

namespace {

const char* presence_text(Presence p) {
    switch (p) {
        case Presence::kPresent:
            return "card present";
        case Presence::kEmpty:
            return "no card";
        case Presence::kUnavailable:
            return "reader unavailable";
    }
    return "";
}

// A serial device is there when its node is: opening it to ask would raise the modem
// lines and reset many devices.
Presence look_at_serial(const char* name, char* why, size_t room) {
    int n = serial_port_number(name);
    if (n == 0) {
        std::snprintf(why, room, "not COMn/label");
        return Presence::kUnavailable;
    }
    const std::string path = brix::com_port_path(n);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        std::snprintf(why, room, "no serial device at %s", path.c_str());
        return Presence::kUnavailable;
    }
    return Presence::kPresent;
}

}  // namespace

bool connected_card_reachable(VirtualReader& r, ReaderKind kind) {
    if (r.card_gone) return false;
    return kind == ReaderKind::kSerial ? r.serial.is_open() : r.remote.card_reachable();
}

Presence reader_presence(LibraryState& lib, int number, CardAtr* atr) {
    atr->clear();
    VirtualReader* r = lib.table.reader(number);
    const char* name = lib.table.name(number);
    if (!r || !name) return Presence::kUnavailable;
    const ReaderKind kind = reader_kind(name);
    if (kind == ReaderKind::kInvalid) return Presence::kEmpty;
    if (r->connected) {
        // A reader busy with an exchange is reaching its card.
        std::unique_lock<std::mutex> io(r->io, std::try_to_lock);
        if (!io.owns_lock() || connected_card_reachable(*r, kind)) {
            *atr = r->atr;
            return Presence::kPresent;
        }
        return Presence::kEmpty;
    }
    PresenceCache& cache = r->presence;
    std::lock_guard<std::mutex> lock(cache.mutex);
    const int64_t now = monotonic_ms();
    if (cache.valid && now - cache.at_ms < kPresenceCacheMs) {
        *atr = cache.atr;
        return cache.state;
    }
    char why[320] = "";
    CardAtr seen;
    Presence state;
    if (kind == ReaderKind::kSerial) {
        state = look_at_serial(name, why, sizeof why);
        // The device told its card's ATR at the last connect, if ever.
        if (state == Presence::kPresent) seen = r->atr;
    } else {
        const int limit =
            lib.settings.rtimeout > 0 && lib.settings.rtimeout < kProbeLimitMs ? lib.settings.rtimeout : kProbeLimitMs;
        std::lock_guard<std::mutex> io(r->io);
        state = r->remote.probe(name, lib.settings, limit, &seen, why, sizeof why);
    }
    // Told once per change; a reader found present at the first look is no news.
    if (cache.valid ? cache.state != state : state != Presence::kPresent) {
        if (state == Presence::kPresent) {
            std::fprintf(stderr, "reader %s: %s\n", name, presence_text(state));
        } else {
            std::fprintf(stderr, "reader %s: %s: %s\n", name, presence_text(state), why);
        }
    }
    cache.valid = true;
    cache.at_ms = monotonic_ms();
    cache.state = state;
    cache.atr = seen;
    *atr = seen;
    return state;
}

}  // namespace brix::vreader
