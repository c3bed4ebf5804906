// The sessions of both services as an operator sees them: which are open (sid,
// service, user, client address, start), and counts per service of sessions and of
// handshakes that failed, by reason. The services record here where they already
// notice these events; the status listener only reads.
#pragma once
#include <cstddef>
#include <cstdint>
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

// An accepted connection of a service, from the moment it took its sid until the
// object goes: counted as open and listed with its client's address.
class SessionEntry {
public:
    SessionEntry(Service service, int sid, int fd);
    ~SessionEntry();
    SessionEntry(const SessionEntry&) = delete;
    SessionEntry& operator=(const SessionEntry&) = delete;

private:
    Service service_;
    int sid_;
};

// The user the session authenticated as (cut to kSessionUserMax characters).
void session_set_user(int sid, const std::string& user);
// The client sent something: the session is not idle.
void session_touch(int sid);
// The same at now, wall-clock seconds as std::time gives them.
void session_touch(int sid, int64_t now);
void session_handshake_failed(Service service, HandshakeFailure reason);

// Whether sessions that start from now on can be ended by session_end (the control
// socket is on).
void session_keep_end_handles(bool keep);
// Ends the session sid from outside: its connection is shut down, and it ends as one
// whose client left (its slots powered off). False when no such session can be ended.
bool session_end(int sid);

ServiceCounts service_counts(Service service);
// The open sessions in sid order, at most max of them; *left_out (optional) receives
// how many more there are.
std::vector<OpenSession> open_sessions_snapshot(size_t max, size_t* left_out);

}  // namespace brix
