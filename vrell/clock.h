// The one clock of vrell: milliseconds on the monotonic clock, for the times it
// prints and for the deadlines of its waits on a peer.
#pragma once

namespace vrell {

long long now_ms();

// Milliseconds left until `deadline_ms`, 0 when it has passed.
long long ms_left(long long deadline_ms);

}  // namespace vrell
