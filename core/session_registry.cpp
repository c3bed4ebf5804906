#include "core/session_registry.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/net.h"

namespace brix {

namespace {

struct Counters {
    std::atomic<int64_t> open{0};
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> handshake_failures[kHandshakeFailureKinds] = {};
};
Counters g_counters[kServiceCount];

// Held only to copy an entry in or out: never across any I/O.
std::mutex g_table_lock;
std::map<int, OpenSession> g_table;
// With the control socket on: a second descriptor of each session's socket, through
// which an operator's "end" shuts the connection down. Its own descriptor, so that a
// number the session closed and the system gave again is never shut down instead.
std::map<int, int> g_end_fds;
std::atomic<bool> g_keep_end_fds{false};

Counters& counters(Service service) {
    return g_counters[static_cast<int>(service) == 1 ? 1 : 0];
}

std::string peer_text(int fd) {
    NetAddress peer;
    peer.length = sizeof peer.storage;
    if (getpeername(fd, peer.get(), &peer.length) != 0) return "";
    return endpoint_text(peer.get());
}

}  // namespace

const char* service_name(Service service) {
    return service == Service::kRelay ? "relay" : "plix";
}

const char* handshake_failure_name(HandshakeFailure reason) {
    switch (reason) {
        case HandshakeFailure::kCertificate:
            return "certificate";
        case HandshakeFailure::kTimeout:
            return "timeout";
        case HandshakeFailure::kProtocol:
            return "protocol";
        case HandshakeFailure::kOther:
            break;
    }
    return "other";
}

SessionEntry::SessionEntry(Service service, int sid, int fd) : service_(service), sid_(sid) {
    Counters& c = counters(service);
    c.open.fetch_add(1, std::memory_order_relaxed);
    c.total.fetch_add(1, std::memory_order_relaxed);
    OpenSession s;
    s.sid = sid;
    s.service = service;
    s.client = peer_text(fd);
    s.start_time = static_cast<int64_t>(std::time(nullptr));
    s.last_active = s.start_time;
    const int end_fd = g_keep_end_fds.load() ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (g_table.size() < kListedSessionsMax) g_table.emplace(sid, std::move(s));
    if (end_fd >= 0) g_end_fds[sid] = end_fd;
}

SessionEntry::~SessionEntry() {
    counters(service_).open.fetch_sub(1, std::memory_order_relaxed);
    int end_fd = -1;
    {
        std::lock_guard<std::mutex> guard(g_table_lock);
        g_table.erase(sid_);
        auto it = g_end_fds.find(sid_);
        if (it != g_end_fds.end()) {
            end_fd = it->second;
            g_end_fds.erase(it);
        }
    }
    if (end_fd >= 0) close(end_fd);
}

void session_keep_end_handles(bool keep) {
    g_keep_end_fds = keep;
}

bool session_end(int sid) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    auto it = g_end_fds.find(sid);
    if (it == g_end_fds.end()) return false;
    // The session's next read fails and it ends as a session whose client left: its
    // slots are powered off.
    shutdown(it->second, SHUT_RDWR);
    return true;
}

void session_set_user(int sid, const std::string& user) {
    std::string cut = user.substr(0, kSessionUserMax);
    std::lock_guard<std::mutex> guard(g_table_lock);
    auto it = g_table.find(sid);
    if (it != g_table.end()) it->second.user = std::move(cut);
}

void session_touch(int sid) {
    session_touch(sid, static_cast<int64_t>(std::time(nullptr)));
}

void session_touch(int sid, int64_t now) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    auto it = g_table.find(sid);
    if (it != g_table.end()) it->second.last_active = now;
}

void session_handshake_failed(Service service, HandshakeFailure reason) {
    int r = static_cast<int>(reason);
    if (r < 0 || r >= kHandshakeFailureKinds) r = static_cast<int>(HandshakeFailure::kOther);
    counters(service).handshake_failures[r].fetch_add(1, std::memory_order_relaxed);
}

ServiceCounts service_counts(Service service) {
    const Counters& c = counters(service);
    ServiceCounts out;
    out.open = c.open.load(std::memory_order_relaxed);
    out.total = c.total.load(std::memory_order_relaxed);
    for (int r = 0; r < kHandshakeFailureKinds; ++r)
        out.handshake_failures[r] = c.handshake_failures[r].load(std::memory_order_relaxed);
    return out;
}

std::vector<OpenSession> open_sessions_snapshot(size_t max, size_t* left_out) {
    std::vector<OpenSession> out;
    std::lock_guard<std::mutex> guard(g_table_lock);
    out.reserve(g_table.size() < max ? g_table.size() : max);
    for (const auto& entry : g_table) {
        if (out.size() >= max) break;
        out.push_back(entry.second);
    }
    if (left_out) *left_out = g_table.size() - out.size();
    return out;
}

}  // namespace brix
