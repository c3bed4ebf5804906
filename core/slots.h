// The slot table: which readers exist, which hold a usable secure element, who uses
// each one, what it answered when powered, and the SEIDs that name it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/slot_counters.h"

namespace brix {

struct AccessTables;
struct ServerState;

constexpr int kMaxReaders = 200;
constexpr size_t kReaderNamesRoom = 4096;
constexpr int kMaxSeids = 1000;
constexpr size_t kSeidTextMax = 63;
constexpr size_t kSeidListMax = 7995;
constexpr int kAtrRoom = 128;
constexpr size_t kSenMax = 15;
constexpr size_t kAidTextMax = 35;
// Logical channels a card may open: the basic channel 0, 1-3 of the first
// interindustry classes and 4-19 of the further ones.
constexpr int kLogicalChannels = 20;
// Filter blocks that judge the commands after one selection: a partial AID keeps those
// of every rule that could have selected it, and a policy has at most 8 rules.
constexpr int kSelectionFilters = 8;
// What a channel's record says about the application the card has selected on it.
constexpr int32_t kChannelAtStart = -1;  // as after power-on: the default application
constexpr int32_t kChannelUnknown = -2;  // nothing to judge by until a SELECT is accepted

// The last SELECT admitted and accepted on one logical channel.
struct ChannelRecord {
    int32_t seid = kChannelAtStart;  // the SEID it went through, or one of the marks above
    int32_t rule = -1;               // of the first rule that judged it, for diagnostics
    int32_t position = -1;
    int32_t filter_count = 0;
    int32_t filters[kSelectionFilters] = {};
    // The tables that judged the selection, for the commands that follow it.
    std::shared_ptr<const AccessTables> tables;
};

// A field that one thread changes while others read it without a lock: relaxed atomic
// loads and stores. Copyable, so that an entry holding it is still reset by assignment,
// and read through an implicit load.
template <typename T>
class RelaxedAtomic {
public:
    constexpr RelaxedAtomic(T value = T()) : value_(value) {}
    RelaxedAtomic(const RelaxedAtomic& o) : value_(o.load()) {}
    RelaxedAtomic& operator=(const RelaxedAtomic& o) {
        store(o.load());
        return *this;
    }
    RelaxedAtomic& operator=(T value) {
        store(value);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return value_.load(std::memory_order_relaxed); }
    void store(T value) { value_.store(value, std::memory_order_relaxed); }

private:
    std::atomic<T> value_;
};

// The records of every logical channel of a slot.
class ChannelRecords {
public:
    // nullptr for a channel outside 0-19.
    ChannelRecord* get(int channel) {
        return channel >= 0 && channel < kLogicalChannels ? &records_[channel] : nullptr;
    }
    const ChannelRecord* get(int channel) const {
        return channel >= 0 && channel < kLogicalChannels ? &records_[channel] : nullptr;
    }
    // Every channel as after power-on.
    void clear() {
        for (ChannelRecord& r : records_) r = ChannelRecord{};
    }

private:
    ChannelRecord records_[kLogicalChannels];
};

// What stands behind a slot: a PC/SC reader, a secure element of a grid server or an
// I2C device. Enumeration decides it once, by where the reader's name comes from.
enum class SlotKind { kPcsc, kGrid, kI2c };

struct Slot {
    const char* reader_name = "";
    int64_t handle = 0;    // 0 when not connected
    int32_t protocol = 0;  // 1 = T=0, 2 = T=1
    int64_t context = 0;   // PC/SC context used to connect; 0 when none
    int32_t scope = 0;     // scope asked for when a context is established
    // sid of the session that powered the slot on. It changes only under the slot lock;
    // a glance without that lock passes over slots that are plainly someone else's.
    RelaxedAtomic<int32_t> owner{-1};
    int powered = 0;
    uint8_t atr[kAtrRoom] = {};
    int32_t atr_len = 0;
    int32_t card_state = 0;
    int32_t slot_number = -1;
    int32_t channel = 0;
    // Set by the firewall, reset by power-on, power-off, reset and identification.
    ChannelRecords selections;
    char sen[kSenMax + 1] = {};
    int32_t sen_len = 0;
    char aid[kAidTextMax + 1] = {};
    int32_t grid_connection = -1;
    // A diagnostic value the relay writes without the slot lock.
    RelaxedAtomic<int32_t> relay_state{-1};
    // What identification found.
    char vendor[128] = {};
    char type[128] = {};
    char serial[128] = {};
    // Counted on every path, also through a const view of the slot.
    mutable SlotCounters counters;
    SlotKind kind = SlotKind::kPcsc;
    // The grid slot's number (1..) or the I2C device's address; 0 for a PC/SC reader.
    int32_t backend_index = 0;
};

// The owner as seen without the slot lock.
inline int32_t slot_owner_glance(const Slot& s) {
    return s.owner.load();
}

class SlotTable {
public:
    // nullptr for an index outside the table.
    Slot* get(int reader) { return reader >= 0 && reader < kMaxReaders ? &slots_[reader] : nullptr; }
    const Slot* get(int reader) const { return reader >= 0 && reader < kMaxReaders ? &slots_[reader] : nullptr; }
    // For an index the caller has checked: one outside the table is the caller's fault,
    // never a reason to act on another slot, so it throws as std::vector::at does.
    Slot& at(int reader) { return slots_[checked(reader)]; }

    int reader_count() const { return reader_count_; }
    int usable_count() const { return usable_count_; }
    // Reader index of usable entry s, or -1.
    int usable(int s) const { return s >= 0 && s < usable_count_ ? usable_[s] : -1; }
    const char* reader_name(int reader) const;
    // The lock of one slot, for the slot operations of core/reader.cpp alone. The
    // mutexes stand beside the entries, which are reset by assignment; an index outside
    // the table throws, as at() does.
    std::mutex& lock(int reader) { return locks_[checked(reader)]; }
    // Held from the check that a new SEN names no other slot to the write of that SEN.
    std::mutex& sen_names_lock() { return sen_names_lock_; }

    void reset();

    // The slot's SEN, nullptr when none or for an index outside the table.
    const char* sen(int reader) const;
    // The slot's AID text, nullptr for an index outside the table.
    const char* aid(int reader) const;
    // The slot whose SEN is exactly name[0..length), or -1.
    int find_by_sen(const char* name, size_t length) const;
    bool is_grid(int reader) const;
    bool is_i2c(int reader) const;

private:
    static int checked(int reader) {
        if (reader < 0 || reader >= kMaxReaders) throw std::out_of_range("no slot " + std::to_string(reader));
        return reader;
    }
    friend int reader_enumerate(ServerState& state);
    Slot slots_[kMaxReaders];
    std::mutex locks_[kMaxReaders];
    std::mutex sen_names_lock_;
    char names_[kReaderNamesRoom] = {};
    int reader_count_ = 0;
    int usable_[kMaxReaders] = {};
    int usable_count_ = 0;
};

// Builds the reader list of the state's slot table, the usable-slot list and the
// enumeration-time SEID bindings; returns the number of usable slots.
int reader_enumerate(ServerState& state);
// Gives every usable slot its console channel (slot number + 2).
void slots_assign_channels(SlotTable& slots);

}  // namespace brix
