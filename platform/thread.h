// Session and server threads: detached pthreads with the small stack the servers were
// sized for, so that hundreds of sessions fit in memory.
#pragma once
#include <functional>

namespace brix {

constexpr size_t kThreadStackSize = 128000;

// Starts fn on a detached thread. Returns false when the thread could not be created.
bool start_thread(std::function<void()> fn);

}  // namespace brix
