#include "core/session_scope.h"

#include <mutex>

#include "core/server.h"

namespace brix {

SessionScope::SessionScope(Service service) : service_(service) {
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    sid_ = ++g_session_counter;
    ++g_open_sessions;
}

SessionScope::~SessionScope() {
    close();
    entry_.reset();
}

void SessionScope::list(int fd) {
    entry_ = std::make_unique<SessionEntry>(service_, sid_, fd);
}

int SessionScope::close() {
    if (closed_) return open_count();
    closed_ = true;
    place_.release();
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    return --g_open_sessions;
}

int SessionScope::open_count() {
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    return g_open_sessions;
}

}  // namespace brix
