#include "core/session_registry.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "platform/net.h"

namespace brix {

namespace {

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

SessionEntry::SessionEntry(SessionRegistry& registry, Service service, int sid, int fd)
    : registry_(registry), service_(service), sid_(sid) {
    SessionRegistry::Counters& c = registry.counters(service);
    c.open.fetch_add(1, std::memory_order_relaxed);
    c.total.fetch_add(1, std::memory_order_relaxed);
    OpenSession s;
    s.sid = sid;
    s.service = service;
    s.client = peer_text(fd);
    s.start_time = static_cast<int64_t>(std::time(nullptr));
    s.last_active = s.start_time;
    const int end_fd = registry.keep_end_fds_.load() ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    std::lock_guard<std::mutex> guard(registry.lock_);
    if (registry.table_.size() < kListedSessionsMax) registry.table_.emplace(sid, std::move(s));
    if (end_fd >= 0) registry.end_fds_[sid] = end_fd;
}

SessionEntry::~SessionEntry() {
    registry_.counters(service_).open.fetch_sub(1, std::memory_order_relaxed);
    int end_fd = -1;
    {
        std::lock_guard<std::mutex> guard(registry_.lock_);
        registry_.table_.erase(sid_);
        auto it = registry_.end_fds_.find(sid_);
        if (it != registry_.end_fds_.end()) {
            end_fd = it->second;
            registry_.end_fds_.erase(it);
        }
    }
    if (end_fd >= 0) close(end_fd);
}

bool SessionRegistry::end(int sid) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = end_fds_.find(sid);
    if (it == end_fds_.end()) return false;
    // The session's next read fails and it ends as a session whose client left: its
    // slots are powered off.
    shutdown(it->second, SHUT_RDWR);
    return true;
}

void SessionRegistry::set_user(int sid, const std::string& user) {
    std::string cut = user.substr(0, kSessionUserMax);
    std::lock_guard<std::mutex> guard(lock_);
    auto it = table_.find(sid);
    if (it != table_.end()) it->second.user = std::move(cut);
}

void SessionRegistry::touch(int sid) {
    touch(sid, static_cast<int64_t>(std::time(nullptr)));
}

void SessionRegistry::touch(int sid, int64_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = table_.find(sid);
    if (it != table_.end()) it->second.last_active = now;
}

void SessionRegistry::handshake_failed(Service service, HandshakeFailure reason) {
    int r = static_cast<int>(reason);
    if (r < 0 || r >= kHandshakeFailureKinds) r = static_cast<int>(HandshakeFailure::kOther);
    counters(service).handshake_failures[r].fetch_add(1, std::memory_order_relaxed);
}

ServiceCounts SessionRegistry::counts(Service service) const {
    const Counters& c = counters(service);
    ServiceCounts out;
    out.open = c.open.load(std::memory_order_relaxed);
    out.total = c.total.load(std::memory_order_relaxed);
    for (int r = 0; r < kHandshakeFailureKinds; ++r)
        out.handshake_failures[r] = c.handshake_failures[r].load(std::memory_order_relaxed);
    return out;
}

std::vector<OpenSession> SessionRegistry::snapshot(size_t max, size_t* left_out) const {
    std::vector<OpenSession> out;
    std::lock_guard<std::mutex> guard(lock_);
    out.reserve(table_.size() < max ? table_.size() : max);
    for (const auto& entry : table_) {
        if (out.size() >= max) break;
        out.push_back(entry.second);
    }
    if (left_out) *left_out = table_.size() - out.size();
    return out;
}

}  // namespace brix
