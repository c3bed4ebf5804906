// Limits that keep one user or one client address from holding the sessions that
// nb_session_max shares among all: PLIX sessions per user (max_sessions_per_user, and
// max_sessions_unknown_user shared by every CN that users.txt does not list) and relay
// connections per client address (max_relay_per_address), PLIX connections still in
// their handshake per client address (max_handshakes_per_address). A limit of 0 or less
// is no limit. Counts change under the sessions lock.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "core/session_registry.h"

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
// How many connections each limit has refused since the start (counted where the
// limits decide, in the take functions below).
uint64_t session_refusals(SessionRefusal reason);

// Takes a place for a PLIX session of the user named cn, listed in users.txt or not
// (all users not listed share one count). Counted by the name, never by a row of
// users.txt: a reload that moves the rows must not hand one user's sessions to another.
// False when the user already has its limit open; *open is then that count.
bool user_session_take(const std::string& cn, bool listed, int* open);
void user_session_release(const std::string& cn, bool listed);

// What a client address counts under: an IPv4 address (also one mapped into IPv6), or
// the /64 network of an IPv6 address, since one client is given a whole /64 and may use
// any address in it.
std::string client_address_key(const sockaddr* addr);

// Takes a place for a relay connection of the client address key. False when that
// key already has its limit open; *open is then that count.
bool relay_address_take(const std::string& key, int* open);
void relay_address_release(const std::string& key);

// The same for a PLIX connection in its handshake, until the handshake ends.
bool handshake_address_take(const std::string& key, int* open);
void handshake_address_release(const std::string& key);

// A connection's place among those of its client address: a relay connection's
// (max_relay_per_address) or a PLIX handshake's (max_handshakes_per_address), given
// back when the object goes unless it was given back before.
class AddressPlace {
public:
    enum Kind { kRelay, kHandshake };

    AddressPlace() = default;
    ~AddressPlace() { release(); }
    AddressPlace(AddressPlace&& o) noexcept : kind_(o.kind_), key_(std::move(o.key_)), taken_(o.taken_) {
        o.taken_ = false;
    }
    AddressPlace& operator=(AddressPlace&& o) noexcept {
        if (this != &o) {
            release();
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
    bool take(Kind kind, const std::string& key, int* open) {
        release();
        kind_ = kind;
        key_ = key;
        taken_ = kind == kRelay ? relay_address_take(key, open) : handshake_address_take(key, open);
        return taken_;
    }
    void release() {
        if (!taken_) return;
        taken_ = false;
        if (kind_ == kRelay)
            relay_address_release(key_);
        else
            handshake_address_release(key_);
    }

private:
    Kind kind_ = kRelay;
    std::string key_;
    bool taken_ = false;
};

// A PLIX session's place, given back however the session ends.
class UserSessionPlace {
public:
    UserSessionPlace() = default;
    ~UserSessionPlace() {
        if (taken_) user_session_release(cn_, listed_);
    }
    UserSessionPlace(const UserSessionPlace&) = delete;
    UserSessionPlace& operator=(const UserSessionPlace&) = delete;

    // The place is given back under the name and kind it was taken with, whatever a
    // reload has made of the user since.
    bool take(const std::string& cn, bool listed, int* open) {
        cn_ = cn;
        listed_ = listed;
        taken_ = user_session_take(cn, listed, open);
        return taken_;
    }

private:
    std::string cn_;
    bool listed_ = false;
    bool taken_ = false;
};

}  // namespace brix
