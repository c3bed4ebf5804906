// An accepted connection of either service from the moment it takes its sid: counted
// open, listed in the session registry while it is served, holding the place of its
// client address when it has one, and giving each of them back once however the
// session ends.
#pragma once
#include <memory>

#include "core/session_limits.h"
#include "core/session_registry.h"

namespace brix {

class SessionScope {
public:
    // Takes the next sid of counts and counts the session open there.
    SessionScope(SessionCounts& counts, SessionRegistry& registry, Service service);
    // Gives back what close and unlist have not: the address place and the open count,
    // then the registry entry.
    ~SessionScope();
    SessionScope(const SessionScope&) = delete;
    SessionScope& operator=(const SessionScope&) = delete;

    int sid() const { return sid_; }

    // Lists the session, with the client of fd, among the open sessions of the registry.
    void list(int fd);
    // Takes it off that list.
    void unlist() { entry_.reset(); }
    // The place of the connection's client address, taken when it was accepted.
    void hold(AddressPlace place) { place_ = std::move(place); }

    // Gives back the address place and counts the session closed; returns the
    // sessions still open, for the line that tells the end. Only the first call counts.
    int close();

    // The sessions of both services open now.
    int open_count() const { return counts_.open_count(); }

private:
    SessionCounts& counts_;
    SessionRegistry& registry_;
    Service service_;
    int sid_;
    bool closed_ = false;
    AddressPlace place_;
    std::unique_ptr<SessionEntry> entry_;
};

}  // namespace brix
