#include <cstdio>
#include <cstring>
#include <string>

#include "core/console.h"
#include "core/pcsc_seam.h"
#include "core/server_state.h"

namespace brix {

namespace {

// Whether a PC/SC reader holds a card that can be offered. Leaves no connection open.
bool probe_pcsc_reader(const BuildProfile& build, Slot& slot, bool last) {
    if (!pcsc_context_for_enumeration(build, slot)) return false;
    bool kept = false;
    if (pcsc_connect(build, slot, SCARD_SHARE_SHARED) == SCARD_S_SUCCESS) {
        if (slot.handle != 0 && pcsc_accept_handle(build, slot)) {
            uint8_t atr[kAtrRoom];
            DWORD atr_len = sizeof atr;
            DWORD state = 0;
            kept =
                pcsc_status(build, slot, atr, &atr_len, &state) == SCARD_S_SUCCESS && !pcsc_state_absent(build, state);
        }
        pcsc_disconnect(slot, last ? SCARD_UNPOWER_CARD : SCARD_LEAVE_CARD);
    }
    slot.handle = 0;
    pcsc_enumeration_done(build, slot);
    return kept;
}

}  // namespace

int reader_enumerate(ServerState& state) {
    SlotTable& t = state.slot_table;
    SeidTable& seids = state.seids;
    const Settings& settings = state.settings;
    const BuildProfile& build = state.build;
    t.reset();
    const int G = grid_slot_count(settings);
    const int I = i2c_device_count(settings);

    // Grid and I2C names first, then whatever the PC/SC layer lists.
    size_t used = 0;
    auto add_name = [&](const char* name) {
        size_t n = std::strlen(name) + 1;
        if (used + n + 1 > kReaderNamesRoom) return false;
        std::memcpy(t.names_ + used, name, n);
        used += n;
        return true;
    };
    char name[32];
    for (int k = 0; k < G; ++k) {
        std::snprintf(name, sizeof name, "grid%03d", k + 1);
        add_name(name);
    }
    for (int k = 0; k < I; ++k) {
        std::snprintf(name, sizeof name, "i2c%03d", settings.i2c_address[k]);
        add_name(name);
    }
    if (used + 2 <= kReaderNamesRoom) pcsc_list_readers(build, t.names_ + used, kReaderNamesRoom - used - 1);

    // Split; the buffer always ends with an empty name.
    for (size_t pos = 0; pos < kReaderNamesRoom && t.names_[pos] != '\0';) {
        if (t.reader_count_ >= kMaxReaders) {
            console_print(0, "** More than %d readers: %s and later readers ignored\n", kMaxReaders, t.names_ + pos);
            break;
        }
        t.slots_[t.reader_count_++].reader_name = t.names_ + pos;
        pos += strnlen(t.names_ + pos, kReaderNamesRoom - pos) + 1;
    }

    const int index_seids = settings.secure_element_index;
    for (int k = 0; k < G && k < t.reader_count_; ++k) {
        t.slots_[k].kind = SlotKind::kGrid;
        t.slots_[k].backend_index = k + 1;
        t.slots_[k].slot_number = k;
        t.usable_[t.usable_count_++] = k;
        seids.bind(std::to_string(settings.grid[k].remote_slot), k);
        if (index_seids) seids.bind(std::to_string(k), k);
    }
    for (int i = G; i < G + I && i < t.reader_count_; ++i) {
        const int address = settings.i2c_address[i - G];
        t.slots_[i].kind = SlotKind::kI2c;
        t.slots_[i].backend_index = address;
        // Address 0 is the bus's general call, no device of its own. It stays in the
        // reader list (the I2C range keeps its size) without a slot.
        if (address <= 0) {
            console_print(0, "** r#%d %s: I2C address 0 cannot be used, no slot\n", i, t.slots_[i].reader_name);
            continue;
        }
        // Slot numbers stay dense when an address was refused.
        int s = t.usable_count_++;
        t.slots_[i].slot_number = s;
        t.usable_[s] = i;
        seids.bind(std::to_string(address + 1000), i);
        if (index_seids) seids.bind(std::to_string(s), i);
    }
    for (int i = G + I; i < t.reader_count_; ++i) {
        Slot& slot = t.slots_[i];
        if (!probe_pcsc_reader(build, slot, i == t.reader_count_ - 1)) continue;
        int s = t.usable_count_++;
        slot.slot_number = s;
        t.usable_[s] = i;
        if (index_seids) seids.bind(std::to_string(s), i);
    }
    if (index_seids && t.usable_count_ > 0) {
        bool all_grid = t.usable_count_ <= G;
        seids.bind("999", all_grid ? t.usable_[0] : t.usable_[G]);
    }
    for (int i = 0; i < t.reader_count_; ++i) console_print(0, "r#%d %s\n", i, t.slots_[i].reader_name);
    return t.usable_count_;
}

void slots_assign_channels(SlotTable& slots) {
    for (int s = 0; s < slots.usable_count(); ++s) slots.at(slots.usable(s)).channel = s + 2;
}

}  // namespace brix
