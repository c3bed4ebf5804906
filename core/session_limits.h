// Limits that keep one user or one client address from holding the sessions that
// nb_session_max shares among all: PLIX sessions per user (max_sessions_per_user, and
// max_sessions_unknown_user shared by every CN that users.txt does not list) and relay
// connections per client address (max_relay_per_address), PLIX connections still in
// their handshake per client address (max_handshakes_per_address). A limit of 0 or less
// is no limit. Counts change under the lock of SessionCounts.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/session_registry.h"
#include "core/settings.h"

namespace brix {

// Which limit closed a connection at once, named by its setting.
enum class SessionRefusal {
    kUserLimit = 0,             // max_sessions_per_user (PLIX)
    kUnknownUserLimit = 1,      // max_sessions_unknown_user (PLIX)
    kHandshakesPerAddress = 2,  // max_handshakes_per_address (PLIX)
    kRelayPerAddress = 3,       // max_relay_per_address (relay)
};
constexpr int kSessionRefusalKinds = 4;
const char* session_refusal_name(SessionRefusal reason);  // the setting's name
Service session_refusal_service(SessionRefusal reason);
// What a client address counts under: an IPv4 address (also one mapped into IPv6), or
// the /64 network of an IPv6 address, since one client is given a whole /64 and may use
// any address in it.
std::string client_address_key(const sockaddr* addr);

// The sessions of both services: how many are open, the session counter that numbers
// them, and the counts that the limits judge by, all under one lock; and how many
// connections each limit refused.
class SessionCounts {
public:
    // A new session: the next sid, counted open.
    int open_session();
    // A session ends: the sessions still open.
    int close_session();
    // Read without the lock: a count to wait on and to show, changed only with the
    // counter under it.
    int open_count() const { return open_.load(); }
    // The next number of the counter, for a log whose own name was taken: no later
    // session is given it.
    int draw_number();
    // The counter goes on from n (start-up, before any session).
    void continue_from(int n);
    int counter() const;

    // Takes a place for a PLIX session of the user named cn, listed in users.txt or not
    // (all users not listed share one count). Counted by the name, never by a row of
    // users.txt: a reload that moves the rows must not hand one user's sessions to
    // another. False when the user already has its limit open; *open is then that count.
    bool user_take(const Settings& settings, const std::string& cn, bool listed, int* open);
    void user_release(const std::string& cn, bool listed);
    // Takes a place for a relay connection of the client address key. False when that
    // key already has its limit open; *open is then that count.
    bool relay_take(const Settings& settings, const std::string& key, int* open);
    void relay_release(const std::string& key);
    // The same for a PLIX connection in its handshake, until the handshake ends.
    bool handshake_take(const Settings& settings, const std::string& key, int* open);
    void handshake_release(const std::string& key);

    // How many connections each limit has refused since the start (counted where the
    // limits decide, in the take functions above).
    uint64_t refusals(SessionRefusal reason) const;

    // PLIX connections accepted whose handshake has not ended yet (max_handshakes).
    void handshake_begun() { ++handshakes_; }
    void handshake_ended() { --handshakes_; }
    int handshakes() const { return handshakes_.load(); }

private:
    using Counts = std::unordered_map<std::string, int>;
    bool refused(SessionRefusal reason);
    bool address_take(Counts& counts, int32_t limit, SessionRefusal reason, const std::string& key, int* open);
    void address_release(Counts& counts, const std::string& key);

    mutable std::mutex lock_;
    std::atomic<int> open_{0};
    int counter_ = 0;
    // Open PLIX sessions per listed user's name, and of every user not listed. A name
    // leaves the table with its last session, so it holds no more rows than there are
    // open PLIX sessions.
    Counts user_open_;
    int unknown_open_ = 0;
    // Open relay connections, and PLIX connections in their handshake, per client
    // address; an address leaves a table with its last connection, so it holds no more
    // rows than there are such connections.
    Counts relay_open_;
    Counts handshaking_;
    std::atomic<uint64_t> refused_[kSessionRefusalKinds] = {};
    std::atomic<int> handshakes_{0};
};

// A connection's place among those of its client address: a relay connection's
// (max_relay_per_address) or a PLIX handshake's (max_handshakes_per_address), given
// back when the object goes unless it was given back before.
class AddressPlace {
public:
    enum Kind { kRelay, kHandshake };

    AddressPlace() = default;
    ~AddressPlace() { release(); }
    AddressPlace(AddressPlace&& o) noexcept
        : counts_(o.counts_), kind_(o.kind_), key_(std::move(o.key_)), taken_(o.taken_) {
        o.taken_ = false;
    }
    AddressPlace& operator=(AddressPlace&& o) noexcept {
        if (this != &o) {
            release();
            counts_ = o.counts_;
            kind_ = o.kind_;
            key_ = std::move(o.key_);
            taken_ = o.taken_;
            o.taken_ = false;
        }
        return *this;
    }
    AddressPlace(const AddressPlace&) = delete;
    AddressPlace& operator=(const AddressPlace&) = delete;

    // False when the key already has its limit open; *open is then that count.
    bool take(SessionCounts& counts, const Settings& settings, Kind kind, const std::string& key, int* open) {
        release();
        counts_ = &counts;
        kind_ = kind;
        key_ = key;
        taken_ = kind == kRelay ? counts.relay_take(settings, key, open) : counts.handshake_take(settings, key, open);
        return taken_;
    }
    void release() {
        if (!taken_) return;
        taken_ = false;
        if (kind_ == kRelay)
            counts_->relay_release(key_);
        else
            counts_->handshake_release(key_);
    }

private:
    SessionCounts* counts_ = nullptr;
    Kind kind_ = kRelay;
    std::string key_;
    bool taken_ = false;
};

// A PLIX session's place, given back however the session ends.
class UserSessionPlace {
public:
    UserSessionPlace() = default;
    ~UserSessionPlace() { release(); }
    UserSessionPlace(const UserSessionPlace&) = delete;
    UserSessionPlace& operator=(const UserSessionPlace&) = delete;

    // The place is given back under the name and kind it was taken with, whatever a
    // reload has made of the user since.
    bool take(SessionCounts& counts, const Settings& settings, const std::string& cn, bool listed, int* open) {
        counts_ = &counts;
        cn_ = cn;
        listed_ = listed;
        taken_ = counts.user_take(settings, cn, listed, open);
        return taken_;
    }
    void release() {
        if (taken_) counts_->user_release(cn_, listed_);
        taken_ = false;
    }

private:
    SessionCounts* counts_ = nullptr;
    std::string cn_;
    bool listed_ = false;
    bool taken_ = false;
};

}  // namespace brix
