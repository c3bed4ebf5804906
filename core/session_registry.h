// The sessions of both services as an operator sees them: which are open (sid,
// service, user, client address, start), and counts per service of sessions and of
// handshakes that failed, by reason. The services record here where they already
// notice these events; the status listener only reads.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brix {

enum class Service { kPlix = 0, kRelay = 1 };
constexpr int kServiceCount = 2;
const char* service_name(Service service);  // "plix" or "relay"

// Why a connection never got as far as a session: its certificate was refused (or
// missing), it did not finish in time, it broke the protocol, or anything else (the
// client went away, no slot serves its name...).
enum class HandshakeFailure { kCertificate = 0, kTimeout = 1, kProtocol = 2, kOther = 3 };
constexpr int kHandshakeFailureKinds = 4;
const char* handshake_failure_name(HandshakeFailure reason);  // "certificate", "timeout"...

// At most this many open sessions are listed; beyond it they are counted only.
constexpr size_t kListedSessionsMax = 4096;
// The longest user name kept for a listed session (a certificate CN holds 255).
constexpr size_t kSessionUserMax = 255;

struct OpenSession {
    int sid = 0;
    Service service = Service::kPlix;
    std::string user;         // CN of a PLIX session once its handshake is done; "" otherwise
    std::string client;       // "address:port" of the client
    int64_t start_time = 0;   // wall-clock seconds
    int64_t last_active = 0;  // wall-clock seconds of the last bytes from the client
};

struct ServiceCounts {
    int64_t open = 0;
    uint64_t total = 0;
    uint64_t handshake_failures[kHandshakeFailureKinds] = {};
};

class SessionEntry;

// The open sessions of both services and their counts. Its lock is held only to copy an
// entry in or out, never across any I/O.
class SessionRegistry {
public:
    // The user the session authenticated as (cut to kSessionUserMax characters).
    void set_user(int sid, const std::string& user);
    // The client sent something: the session is not idle.
    void touch(int sid);
    // The same at now, wall-clock seconds as std::time gives them.
    void touch(int sid, int64_t now);
    void handshake_failed(Service service, HandshakeFailure reason);

    // Whether sessions that start from now on can be ended by end (the control socket
    // is on).
    void keep_end_handles(bool keep) { keep_end_fds_ = keep; }
    // Ends the session sid from outside: its connection is shut down, and it ends as one
    // whose client left (its slots powered off). False when no such session can be ended.
    bool end(int sid);

    ServiceCounts counts(Service service) const;
    // The open sessions in sid order, at most max of them; *left_out (optional) receives
    // how many more there are.
    std::vector<OpenSession> snapshot(size_t max, size_t* left_out) const;

private:
    friend class SessionEntry;
    struct Counters {
        std::atomic<int64_t> open{0};
        std::atomic<uint64_t> total{0};
        std::atomic<uint64_t> handshake_failures[kHandshakeFailureKinds] = {};
    };
    Counters& counters(Service service) { return counters_[static_cast<int>(service) == 1 ? 1 : 0]; }
    const Counters& counters(Service service) const { return counters_[static_cast<int>(service) == 1 ? 1 : 0]; }

    Counters counters_[kServiceCount];
    mutable std::mutex lock_;
    std::map<int, OpenSession> table_;
    // With the control socket on: a second descriptor of each session's socket, through
    // which an operator's "end" shuts the connection down. Its own descriptor, so that a
    // number the session closed and the system gave again is never shut down instead.
    std::map<int, int> end_fds_;
    std::atomic<bool> keep_end_fds_{false};
};

// An accepted connection of a service, from the moment it took its sid until the
// object goes: counted as open and listed with its client's address.
class SessionEntry {
public:
    SessionEntry(SessionRegistry& registry, Service service, int sid, int fd);
    ~SessionEntry();
    SessionEntry(const SessionEntry&) = delete;
    SessionEntry& operator=(const SessionEntry&) = delete;

private:
    SessionRegistry& registry_;
    Service service_;
    int sid_;
};

}  // namespace brix
