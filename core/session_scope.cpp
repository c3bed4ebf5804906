#include "core/session_scope.h"

namespace brix {

SessionScope::SessionScope(SessionCounts& counts, SessionRegistry& registry, Service service)
    : counts_(counts), registry_(registry), service_(service), sid_(counts.open_session()) {}

SessionScope::~SessionScope() {
    close();
    entry_.reset();
}

void SessionScope::list(int fd) {
    entry_ = std::make_unique<SessionEntry>(registry_, service_, sid_, fd);
}

int SessionScope::close() {
    if (closed_) return open_count();
    closed_ = true;
    place_.release();
    return counts_.close_session();
}

}  // namespace brix
