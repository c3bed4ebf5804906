/*
 * Times come from the steady clock, so setting the system's date cannot stretch or cut short a
 * wait.
 */
#include "vrell/clock.h"

#include <chrono>

namespace vrell {

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long ms_left(long long deadline_ms) {
    long long left = deadline_ms - now_ms();
    return left > 0 ? left : 0;
}

}  // namespace vrell
