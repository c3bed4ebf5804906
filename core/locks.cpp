#include "core/locks.h"

#include <atomic>
#include <mutex>

namespace brix {

namespace {
std::mutex* g_locks = nullptr;
std::atomic<bool> g_ready{false};
}  // namespace

void lock_table_create() {
    if (!g_locks) g_locks = new std::mutex[kLockCount];
    g_ready = true;
}

void lock_table_close() {
    // Sessions that outlived the shutdown wait may still release a lock: the mutexes
    // stay allocated (unused) until the process ends instead of being freed under them.
    g_ready = false;
}

bool lock_table_ready() {
    return g_ready;
}

void lock_take(int index) {
    if (g_ready && index >= 0 && index < kLockCount) g_locks[index].lock();
}

void lock_release(int index) {
    if (g_ready && index >= 0 && index < kLockCount) g_locks[index].unlock();
}

bool lock_try(int index) {
    return g_ready && index >= 0 && index < kLockCount && g_locks[index].try_lock();
}

}  // namespace brix
