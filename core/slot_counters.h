// What each slot has done since the server started, counted where the work happens:
// relaxed atomic increments on the exchange path, read by the status listener without
// any lock.
#pragma once
#include <atomic>
#include <cstdint>

namespace brix {

struct SlotCounters {
    std::atomic<uint64_t> apdus{0};              // commands sent to the secure element
    std::atomic<uint64_t> apdu_errors{0};        // of which the reader or card gave no answer
    std::atomic<uint64_t> firewall_refusals{0};  // commands the access check kept from the card
    std::atomic<uint64_t> power_ons{0};          // successful power-ons
    std::atomic<uint64_t> power_on_failures{0};  // power-ons that the reader or the card refused
    std::atomic<bool> power_on_failed{false};    // the last power-on failed: the slot is failing
    std::atomic<int64_t> power_on_time{0};       // wall-clock seconds of the last power-on, 0 before

    SlotCounters() = default;
    // A slot entry is reset by assignment; the counters go with it.
    SlotCounters(const SlotCounters& o) { *this = o; }
    SlotCounters& operator=(const SlotCounters& o) {
        if (this == &o) return *this;
        apdus.store(o.apdus.load(std::memory_order_relaxed), std::memory_order_relaxed);
        apdu_errors.store(o.apdu_errors.load(std::memory_order_relaxed), std::memory_order_relaxed);
        firewall_refusals.store(o.firewall_refusals.load(std::memory_order_relaxed), std::memory_order_relaxed);
        power_ons.store(o.power_ons.load(std::memory_order_relaxed), std::memory_order_relaxed);
        power_on_failures.store(o.power_on_failures.load(std::memory_order_relaxed), std::memory_order_relaxed);
        power_on_failed.store(o.power_on_failed.load(std::memory_order_relaxed), std::memory_order_relaxed);
        power_on_time.store(o.power_on_time.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }

    static void bump(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace brix
