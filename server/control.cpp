#include "server/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "common/peer_text.h"
#include "core/console.h"
#include "core/reader.h"
#include "core/server.h"
#include "core/server_state.h"
#include "core/session_registry.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "server/reload.h"
#include "status/text_escape.h"

namespace brix {

namespace {

// Counts the newline too, which is why the error text speaks of at most 255 bytes.
constexpr size_t kRequestMax = 256;
// Used for the whole reading of a request and again as the send timeout. The latter divides by
// 1000 and drops the rest, so keep this a multiple of 1000.
constexpr int kRequestWaitMs = 2000;

// -1 means that there is no listener to stop.
std::atomic<int> g_listener{-1};
// Nothing clears this flag again, so an accept loop started after a stop would end at once.
std::atomic<bool> g_stopping{false};

// Peer text (a CN, a client address) as one printable field.
std::string field(const std::string& text) {
    // The dash keeps an empty value visible as a column of the table. JSON output goes through
    // json_quoted instead.
    return text.empty() ? "-" : escape_controls(text);
}

// The slot numbers each session owns now.
std::map<int, std::vector<int>> slots_by_owner(const SlotTable& slots) {
    std::map<int, std::vector<int>> owned;
    for (int i = 0; i < slots.usable_count(); ++i) {
        const int reader = slots.usable(i);
        const Slot* s = slots.get(reader);
        if (!s) continue;
        const int owner = slot_owner_glance(*s);
        if (owner > 0) owned[owner].push_back(s->slot_number);
    }
    return owned;
}

std::string sessions_answer(const ServerState& server, bool json) {
    const std::vector<OpenSession> sessions = server.registry.snapshot(kListedSessionsMax, nullptr);
    const std::map<int, std::vector<int>> owned = slots_by_owner(server.slot_table);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::string out =
        json ? "[" : "SID    SERVICE USER                 CLIENT                          SLOTS      AGE\n";
    bool first = true;
    for (const OpenSession& s : sessions) {
        std::string slots;
        auto it = owned.find(s.sid);
        if (it != owned.end())
            for (int n : it->second) slots += (slots.empty() ? "" : ",") + std::to_string(n);
        const int64_t age = now - s.start_time;
        if (json) {
            out += std::string(first ? "" : ",") + "{\"sid\":" + std::to_string(s.sid) +
                   ",\"service\":" + json_quoted(service_name(s.service)) + ",\"user\":" + json_quoted(s.user) +
                   ",\"client\":" + json_quoted(s.client) + ",\"slots\":[" + slots +
                   "],\"age_seconds\":" + std::to_string(age) + "}";
        } else {
            char line[512];
            std::snprintf(line, sizeof line, "%-6d %-7s %-20s %-31s %-10s %llds\n", s.sid, service_name(s.service),
                          field(s.user).c_str(), field(s.client).c_str(), slots.empty() ? "-" : slots.c_str(),
                          static_cast<long long>(age));
            out += line;
        }
        first = false;
    }
    return json ? out + "]\n" : out;
}

// The status line comes first in both forms, so a client reads "OK" before it parses the JSON on
// the next line.
std::string done(bool json, const std::string& message) {
    return "OK\n" + (json ? "{\"message\":" + json_quoted(message) + "}\n" : message + "\n");
}

}  // namespace

std::string control_answer(ServerState& server, const std::string& request) {
    std::vector<std::string> t = split_tokens(request);
    const bool json = !t.empty() && t[0] == "json";
    if (json) t.erase(t.begin());
    if (t.empty()) return "ERROR no command (sessions, end SID, power-off SEID, reload, drain)\n";
    const std::string& cmd = t[0];
    if (cmd == "sessions" && t.size() == 1) return "OK\n" + sessions_answer(server, json);
    if (cmd == "end" && t.size() == 2) {
        int32_t sid;
        if (!parse_int32(t[1], &sid) || sid <= 0) return "ERROR end: " + field(t[1]) + " is not a session number\n";
        if (!server.registry.end(sid))
            return "ERROR end: no open session " + std::to_string(sid) + " that can be ended\n";
        console_print(0, "Control: session #%d (sid) ended by the operator\n", sid);
        return done(json, "session " + std::to_string(sid) + " ends; its slots are powered off");
    }
    if (cmd == "power-off" && t.size() == 2) {
        const int seid = server.seids.find(t[1]);
        const int reader = seid >= 0 ? server.seids.reader(seid) : -1;
        if (reader < 0) return "ERROR power-off: no slot has the SEID " + field(t[1]) + "\n";
        // As a SHUTDOWN from no session: the slot's owner, if any, loses it.
        if (slot_power_off(server, reader, 0) != PowerOffResult::kPoweredOff)
            return "ERROR power-off: SEID " + field(t[1]) + " could not be powered off\n";
        console_print(0, "Control: SEID %s powered off by the operator\n", t[1].c_str());
        return done(json, "SEID " + t[1] + " powered off");
    }
    if (cmd == "reload" && t.size() == 1) {
        if (!server_reload(server)) return "ERROR reload refused: the configuration in use stays (see the console)\n";
        return done(json, "reloaded");
    }
    if (cmd == "drain" && t.size() == 1) {
        server.run.request_drain();
        console_print(0, "Control: draining: no new connection is accepted, %d open sessions run on\n",
                      server.sessions.open_count());
        return done(json, "draining: no new connection is accepted; the open sessions run on");
    }
    return "ERROR unknown request: " + field(request.substr(0, 64)) +
           " (sessions, end SID, power-off SEID, reload, drain)\n";
}

namespace {

// Who may use the socket besides its file mode: root, the server's own user, and
// members of the server's group.
bool peer_allowed(int fd) {
    // The kernel supplies these credentials, so they do not depend on anything the client sends.
    // If they cannot be read, the peer is refused.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == geteuid() || cred.gid == getegid();
}

void serve_client(ServerState& server, int fd) {
    timeval limit{kRequestWaitMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string request;
    char buf[kRequestMax];
    const int64_t deadline = monotonic_ms() + kRequestWaitMs;
    while (request.find('\n') == std::string::npos && request.size() < kRequestMax) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0 || wait_readable(fd, static_cast<int>(left)) != 1) break;
        const ssize_t n = recv(fd, buf, sizeof buf - request.size(), 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    std::string answer;
    if (!peer_allowed(fd))
        answer = "ERROR not allowed: root, the server's user or its group only\n";
    else if (request.find('\n') == std::string::npos)
        answer = "ERROR one request line of at most 255 bytes, within 2 s\n";
    else
        answer = control_answer(server, request.substr(0, request.find('\n')));
    send_all(fd, answer.data(), answer.size());
    close(fd);
}

void accept_loop(ServerState& server, int listener) {
    while (!g_stopping) {
        const int ready = wait_readable(listener, 1000);
        if (ready < 0) break;
        if (ready == 0) continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (accept_error_is_transient(errno)) sleep_ms(kAcceptRetryMs);
            continue;
        }
        // One request at a time: an operator's tool, not a service.
        serve_client(server, fd);
    }
}

}  // namespace

void control_socket_start(ServerState& server) {
    const std::string& path = server.settings.control_socket;
    if (path.empty()) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        console_print(0, "** control_socket %s: longer than %d characters, no control socket\n", path.c_str(),
                      static_cast<int>(sizeof a.sun_path - 1));
        return;
    }
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket file left by an earlier run is replaced; anything else there is not.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    const mode_t old = umask(0117);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    umask(old);
    if (!bound || listen(fd, 8) != 0) {
        console_print(0, "** control_socket %s: %s, no control socket\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return;
    }
    server.registry.keep_end_handles(true);
    g_listener = fd;
    if (!start_thread([&server, fd] { accept_loop(server, fd); })) {
        console_print(0, "** control_socket %s: no thread, no control socket\n", path.c_str());
        return;
    }
    console_print(0, "Control socket on %s\n", path.c_str());
}

void control_socket_stop(const ServerState& server) {
    g_stopping = true;
    const int fd = g_listener.exchange(-1);
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    unlink(server.settings.control_socket.c_str());
}

}  // namespace brix
