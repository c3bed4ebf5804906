/*
 * Wraps the system clocks: sleeping, wall-clock readings for traces and logs, and a monotonic
 * reading for time limits.
 */
#include "platform/clock.h"

#include <sys/time.h>
#include <time.h>

namespace brix {

void sleep_ms(int ms) {
    if (ms <= 0) return;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupted nanosleep stores the remaining time in ts, so the loop sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int hour_clock_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int>(tv.tv_sec % 3600) * 1000 + static_cast<int>(tv.tv_usec / 1000);
}

int hour_clock_elapsed(int start, int end) {
    int d = end - start;
    // From 3599900 to 200 the difference is -3599700, which becomes 300 ms.
    if (d < 0) d += 3600000;
    return d;
}

std::string log_time_text() {
    char buf[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm);
    return buf;
}

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace brix
