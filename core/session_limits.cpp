#include "core/session_limits.h"

#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/settings.h"

namespace brix {

namespace {

struct RefusalRow {
    const char* setting;
    Service service;
};
constexpr RefusalRow kRefusals[kSessionRefusalKinds] = {
    {"max_sessions_per_user", Service::kPlix},
    {"max_sessions_unknown_user", Service::kPlix},
    {"max_handshakes_per_address", Service::kPlix},
    {"max_relay_per_address", Service::kRelay},
};
}  // namespace

bool SessionCounts::refused(SessionRefusal reason) {
    refused_[static_cast<int>(reason)].fetch_add(1, std::memory_order_relaxed);
    return false;
}

int SessionCounts::open_session() {
    std::lock_guard<std::mutex> guard(lock_);
    ++open_;
    return ++counter_;
}

int SessionCounts::close_session() {
    std::lock_guard<std::mutex> guard(lock_);
    return --open_;
}

int SessionCounts::draw_number() {
    std::lock_guard<std::mutex> guard(lock_);
    return ++counter_;
}

void SessionCounts::continue_from(int n) {
    std::lock_guard<std::mutex> guard(lock_);
    counter_ = n;
}

int SessionCounts::counter() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counter_;
}

const char* session_refusal_name(SessionRefusal reason) {
    return kRefusals[static_cast<int>(reason)].setting;
}

Service session_refusal_service(SessionRefusal reason) {
    return kRefusals[static_cast<int>(reason)].service;
}

uint64_t SessionCounts::refusals(SessionRefusal reason) const {
    return refused_[static_cast<int>(reason)].load(std::memory_order_relaxed);
}

bool SessionCounts::user_take(const Settings& settings, const std::string& cn, bool listed, int* open) {
    const int32_t limit = listed ? settings.max_sessions_per_user : settings.max_sessions_unknown_user;
    std::lock_guard<std::mutex> guard(lock_);
    if (!listed) {
        *open = unknown_open_;
        if (limit > 0 && unknown_open_ >= limit) return refused(SessionRefusal::kUnknownUserLimit);
        ++unknown_open_;
        return true;
    }
    auto at = user_open_.find(cn);
    *open = at == user_open_.end() ? 0 : at->second;
    if (limit > 0 && *open >= limit) return refused(SessionRefusal::kUserLimit);
    ++user_open_[cn];
    return true;
}

void SessionCounts::user_release(const std::string& cn, bool listed) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!listed) {
        if (unknown_open_ > 0) --unknown_open_;
        return;
    }
    auto at = user_open_.find(cn);
    if (at == user_open_.end()) return;
    if (--at->second <= 0) user_open_.erase(at);
}

std::string client_address_key(const sockaddr* addr) {
    if (addr->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
        return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
    }
    if (addr->sa_family != AF_INET6) return std::string();
    const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, sizeof kMapped) == 0) return std::string(reinterpret_cast<const char*>(b + 12), 4);
    return std::string(reinterpret_cast<const char*>(b), 8);
}

bool SessionCounts::address_take(Counts& counts, int32_t limit, SessionRefusal reason, const std::string& key,
                                 int* open) {
    std::lock_guard<std::mutex> guard(lock_);
    auto at = counts.find(key);
    *open = at == counts.end() ? 0 : at->second;
    if (limit > 0 && *open >= limit) return refused(reason);
    ++counts[key];
    return true;
}

void SessionCounts::address_release(Counts& counts, const std::string& key) {
    std::lock_guard<std::mutex> guard(lock_);
    auto at = counts.find(key);
    if (at == counts.end()) return;
    if (--at->second <= 0) counts.erase(at);
}

bool SessionCounts::relay_take(const Settings& settings, const std::string& key, int* open) {
    return address_take(relay_open_, settings.max_relay_per_address, SessionRefusal::kRelayPerAddress, key, open);
}

void SessionCounts::relay_release(const std::string& key) {
    address_release(relay_open_, key);
}

bool SessionCounts::handshake_take(const Settings& settings, const std::string& key, int* open) {
    return address_take(handshaking_, settings.max_handshakes_per_address, SessionRefusal::kHandshakesPerAddress, key,
                        open);
}

void SessionCounts::handshake_release(const std::string& key) {
    address_release(handshaking_, key);
}

}  // namespace brix
