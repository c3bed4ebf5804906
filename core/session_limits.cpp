#include "core/session_limits.h"

#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/server.h"
#include "core/settings.h"

namespace brix {

namespace {

// Open PLIX sessions per listed user's name, and of every user not listed. A name
// leaves the table with its last session, so it holds no more rows than there are open
// PLIX sessions.
std::unordered_map<std::string, int> g_user_open;
int g_unknown_open = 0;
// Open relay connections, and PLIX connections in their handshake, per client address;
// an address leaves a table with its last connection, so it holds no more rows than
// there are such connections.
using AddressCounts = std::unordered_map<std::string, int>;
AddressCounts g_relay_open;
AddressCounts g_handshaking;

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
std::atomic<uint64_t> g_refused[kSessionRefusalKinds] = {};

bool refused(SessionRefusal reason) {
    g_refused[static_cast<int>(reason)].fetch_add(1, std::memory_order_relaxed);
    return false;
}

}  // namespace

const char* session_refusal_name(SessionRefusal reason) {
    return kRefusals[static_cast<int>(reason)].setting;
}

Service session_refusal_service(SessionRefusal reason) {
    return kRefusals[static_cast<int>(reason)].service;
}

uint64_t session_refusals(SessionRefusal reason) {
    return g_refused[static_cast<int>(reason)].load(std::memory_order_relaxed);
}

bool user_session_take(const std::string& cn, bool listed, int* open) {
    const int32_t limit = listed ? g_settings.max_sessions_per_user : g_settings.max_sessions_unknown_user;
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    if (!listed) {
        *open = g_unknown_open;
        if (limit > 0 && g_unknown_open >= limit) return refused(SessionRefusal::kUnknownUserLimit);
        ++g_unknown_open;
        return true;
    }
    auto at = g_user_open.find(cn);
    *open = at == g_user_open.end() ? 0 : at->second;
    if (limit > 0 && *open >= limit) return refused(SessionRefusal::kUserLimit);
    ++g_user_open[cn];
    return true;
}

void user_session_release(const std::string& cn, bool listed) {
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    if (!listed) {
        if (g_unknown_open > 0) --g_unknown_open;
        return;
    }
    auto at = g_user_open.find(cn);
    if (at == g_user_open.end()) return;
    if (--at->second <= 0) g_user_open.erase(at);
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

namespace {

bool address_take(AddressCounts& counts, int32_t limit, SessionRefusal reason, const std::string& key, int* open) {
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    auto at = counts.find(key);
    *open = at == counts.end() ? 0 : at->second;
    if (limit > 0 && *open >= limit) return refused(reason);
    ++counts[key];
    return true;
}

void address_release(AddressCounts& counts, const std::string& key) {
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    auto at = counts.find(key);
    if (at == counts.end()) return;
    if (--at->second <= 0) counts.erase(at);
}

}  // namespace

bool relay_address_take(const std::string& key, int* open) {
    return address_take(g_relay_open, g_settings.max_relay_per_address, SessionRefusal::kRelayPerAddress, key, open);
}

void relay_address_release(const std::string& key) {
    address_release(g_relay_open, key);
}

bool handshake_address_take(const std::string& key, int* open) {
    return address_take(g_handshaking, g_settings.max_handshakes_per_address, SessionRefusal::kHandshakesPerAddress,
                        key, open);
}

void handshake_address_release(const std::string& key) {
    address_release(g_handshaking, key);
}

}  // namespace brix
