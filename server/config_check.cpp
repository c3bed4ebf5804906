#include "server/config_check.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/config_report.h"
#include "core/policy.h"
#include "core/server_state.h"
#include "platform/net.h"
#include "plix/pki.h"

namespace brix {

namespace {

// The SEIDs that enumeration would give, named without touching a reader: a policy
// file of one of them is read as the start would read it.
void add_enumeration_seids_with_policy_files(ServerState& state) {
    const Settings& s = state.settings;
    auto add_if_file = [&state](const std::string& seid) {
        if (access((state.config_dir + seid + ".txt").c_str(), F_OK) == 0) state.seids.add_or_find(seid);
    };
    for (int k = 0; k < grid_slot_count(s); ++k) add_if_file(std::to_string(s.grid[k].remote_slot));
    for (int k = 0; k < i2c_device_count(s); ++k)
        if (s.i2c_address[k] > 0) add_if_file(std::to_string(s.i2c_address[k] + 1000));
    if (!s.secure_element_index) return;
    for (int s = 0; s < kMaxReaders; ++s) add_if_file(std::to_string(s));
    add_if_file("999");
}

// The certificates as the PLIX server would load them; false with the reason printed.
bool check_certificates(const Settings& settings) {
    std::string why;
    X509_STORE* clients = pki_client_store_load(settings, &why);
    SSL_CTX* ctx = clients ? plix_make_server_context(settings, clients, &why) : nullptr;
    SSL_CTX_free(ctx);
    X509_STORE_free(clients);
    if (ctx) return true;
    std::fprintf(stderr, "** PLIX server: %s\n", why.c_str());
    return false;
}

struct Listener {
    const char* setting;
    NetAddress addr;
    unsigned port;
};

bool is_any(const NetAddress& a) {
    if (a.family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a.get())->sin_addr.s_addr == htonl(INADDR_ANY);
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(a.get())->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a6);
}

bool same_host(const NetAddress& a, const NetAddress& b) {
    if (a.family() != b.family()) return false;
    if (is_any(a) || is_any(b)) return true;
    if (a.family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a.get())->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b.get())->sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a.get())->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b.get())->sin6_addr, sizeof(in6_addr)) == 0;
}

// Whether this process may bind ports below 1024: root, or CAP_NET_BIND_SERVICE.
bool may_bind_low_ports() {
    if (geteuid() == 0) return true;
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return false;
    char line[256];
    unsigned long long caps = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "CapEff: %llx", &caps) == 1) break;
    std::fclose(f);
    constexpr int kCapNetBindService = 10;
    return (caps >> kCapNetBindService) & 1;
}

// What reads well but stops a service once it runs: two listeners on one port, a port
// this user may not bind, a session-log folder that cannot take a log.
void check_what_fails_later(const ServerState& state) {
    const Settings& s = state.settings;
    const std::string config = state.config_dir + "config.txt";
    const struct {
        const char* setting;
        const std::string& value;
        unsigned default_port;
        bool on;
    } wanted[] = {
        {"server_port", s.server_port, kDefaultPlixPort, s.enable_plix},
        {"server_port2", s.server_port2, kDefaultRelayPort, s.enable_tls_se},
        {"status_port", s.status_port, kDefaultStatusPort, !s.status_port.empty()},
    };
    std::vector<Listener> listeners;
    for (const auto& w : wanted) {
        Listener l{w.setting, {}, 0};
        std::string why;
        // A text that does not parse was named with its line already.
        if (!w.on || parse_listen_address(w.value, w.default_port, &l.addr, &l.port, &why) != 0) continue;
        for (const Listener& other : listeners)
            if (other.port == l.port && same_host(other.addr, l.addr))
                config_error(config, 0, "%s and %s both listen on port %u: the second cannot start", other.setting,
                             l.setting, l.port);
        if (l.port < 1024 && !may_bind_low_ports())
            config_error(config, 0,
                         "%s port %u is below 1024 and this user may not bind it (root or "
                         "CAP_NET_BIND_SERVICE)",
                         l.setting, l.port);
        listeners.push_back(l);
    }
    if (s.plix_log || s.enable_tls_se) {
        // A session runs on without its log: a warning, not an error.
        struct stat st;
        // trace_dir is a prefix of the log names: the folder is what its last slash ends.
        const size_t slash = s.trace_dir.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : s.trace_dir.substr(0, slash + 1);
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            config_warning(config, 0, "trace_dir %s is not a directory: sessions will run without their logs",
                           dir.c_str());
        else if (access(dir.c_str(), W_OK | X_OK) != 0)
            config_warning(config, 0,
                           "trace_dir %s cannot be written by this user: sessions will run without their logs",
                           dir.c_str());
    }
}

}  // namespace

int server_check_configuration(const std::string& dir, const BuildProfile& build, const char* program, bool dump) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // A state of its own: nothing of a server is started, and nothing outlives the check.
    auto state = std::make_unique<ServerState>(build);
    const Settings& settings = state->settings;
    ConfigProblems problems;
    read_config(*state, dir.empty() ? nullptr : dir.c_str());
    add_enumeration_seids_with_policy_files(*state);
    read_policy_files_after_identification(*state);
    check_what_fails_later(*state);
    // Before the list: the certificates have problems of their own to add to it.
    const bool certificates = !settings.enable_plix || check_certificates(settings);
    for (const std::string& line : problems.lines()) std::fprintf(stderr, "** %s\n", line.c_str());
    // What runs out soon is no mistake: said, but the check passes.
    if (settings.enable_plix)
        for (const std::string& line :
             pki_dates_soon(pki_dates_read(settings), static_cast<int64_t>(std::time(nullptr))))
            std::printf("warning: %s\n", line.c_str());
    if (dump) std::fputs(settings_dump(settings).c_str(), stdout);
    if (problems.errors() + problems.warnings() == 0 && certificates) {
        if (!dump) std::printf("%s: the configuration in %s is good\n", program, state->config_dir.c_str());
        return 0;
    }
    std::fprintf(stderr, "%s: the configuration in %s is not good (%d errors, %d warnings%s)\n", program,
                 state->config_dir.c_str(), problems.errors(), problems.warnings(),
                 certificates ? "" : ", certificates that cannot be used");
    return 1;
}

}  // namespace brix
