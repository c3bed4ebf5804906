// Session and server threads: pthreads with the small stack the servers were sized
// for, so that hundreds of sessions fit in memory. Callers never join them: an ended
// thread is joined by the next start or within a second, and its stack is kept for
// the next thread or given back to the system.
#pragma once
#include <functional>

namespace brix {

constexpr size_t kThreadStackSize = 128000;

// Gives back the stack pages below the caller's frame that a deep call (a TLS
// handshake) left resident: for a thread that goes on to wait long with a shallow
// stack.
void release_unused_stack();

// Starts fn on a thread of its own. Returns false when the thread could not be created.
bool start_thread(std::function<void()> fn);

// At the end of a program: waits up to wait_ms for the threads that start_thread
// started to end, and joins those that did, so that none ends unaccounted for.
void wind_down_threads(int wait_ms);

}  // namespace brix
