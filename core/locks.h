// The lock table: one mutex per console channel, one per slot, the sessions mutex, the
// relay counters mutex and the SEN names mutex. Created at start-up and closed at shutdown.
#pragma once

namespace brix {

constexpr int kLockCount = 472;
constexpr int kConsoleLock = 0;
constexpr int kSlotLockBase = 266;
constexpr int kSessionsLock = 467;
constexpr int kSorvaneCountersLock = 468;
// Held from the check that a new SEN names no other slot to the write of that SEN.
constexpr int kSenNamesLock = 469;

void lock_table_create();
void lock_table_close();
bool lock_table_ready();

// Taking a lock of a table that does not exist (before start-up or after shutdown) or
// out of range is a no-op, so early output never blocks or crashes.
void lock_take(int index);
void lock_release(int index);
// Takes the lock only when it is free at once; false otherwise (and for a table that
// does not exist). For readers that must never wait on an exchange in progress.
bool lock_try(int index);

class LockGuard {
public:
    explicit LockGuard(int index) : index_(index) { lock_take(index_); }
    ~LockGuard() { lock_release(index_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    int index_;
};

inline int slot_lock_index(int reader) {
    return kSlotLockBase + reader;
}

}  // namespace brix
