// Time as the servers measure it.
#pragma once
#include <cstdint>
#include <string>

namespace brix {

void sleep_ms(int ms);

// Milliseconds within the current hour of the wall clock (seconds within the hour
// times 1000 plus milliseconds): the exchange traces measure with this clock.
int hour_clock_ms();

// Elapsed time between two hour_clock_ms readings; a negative difference means the
// hour turned in between.
int hour_clock_elapsed(int start, int end);

// The local time as session logs and consoles show it: "%d/%m/%Y %H:%M:%S".
std::string log_time_text();

// Monotonic milliseconds, for time limits that must hold across any clock change.
int64_t monotonic_ms();

}  // namespace brix
