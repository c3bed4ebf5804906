#include "core/session_registry.h"

#include <sys/socket.h>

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

Counters& counters(Service service) { return g_counters[static_cast<int>(service) == 1 ? 1 : 0]; }

std::string peer_text(int fd) {
    NetAddress peer;
    peer.length = sizeof peer.storage;
    if (getpeername(fd, peer.get(), &peer.length) != 0) return "";
    return endpoint_text(peer.get());
}

}  // namespace

const char* service_name(Service service) { return service == Service::kRelay ? "relay" : "plix"; }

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
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (g_table.size() < kListedSessionsMax) g_table.emplace(sid, std::move(s));
}

SessionEntry::~SessionEntry() {
    counters(service_).open.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(g_table_lock);
    g_table.erase(sid_);
}

void session_set_user(int sid, const std::string& user) {
    std::string cut = user.substr(0, kSessionUserMax);
    std::lock_guard<std::mutex> guard(g_table_lock);
    auto it = g_table.find(sid);
    if (it != g_table.end()) it->second.user = std::move(cut);
}

void session_touch(int sid) {
    const auto now = static_cast<int64_t>(std::time(nullptr));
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
