#include "relay/sorvane.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/console.h"
#include "core/server.h"
#include "core/server_state.h"
#include "core/session_limits.h"
#include "core/session_log.h"
#include "core/session_registry.h"
#include "core/session_scope.h"
#include "platform/clock.h"
#include "platform/listener.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "relay/se_exchange.h"
#include "relay/session.h"
#include "relay/sorvane_server.h"

namespace brix {

namespace {

constexpr int kTlsConsole = 1;
// Bursts of clients wait in the backlog while the accept loop keeps to its rate.
constexpr int kBacklog = SOMAXCONN;

// The listener while it listens, for the shutdown to wake; only the listener's own
// thread closes it.
std::mutex g_listener_mutex;
Listener* g_listener = nullptr;
std::atomic<bool> g_listener_stopping{false};

// Longest wait at shutdown for the listener's last line: one pause between accepts
// (at most a second) and some slack.
constexpr int kListenerEndWaitMs = 2000;
std::atomic<bool> g_listener_started{false};
std::atomic<bool> g_listener_ended{false};

void wake_listener() {
    g_listener_stopping = true;
    std::lock_guard<std::mutex> guard(g_listener_mutex);
    if (g_listener) g_listener->wake();
}

// The kstate of every slot, in slot order, on one line.
void print_kstate_line(ServerState& server) {
    std::string line = "kstate: ";
    char num[16];
    for (int s = 0; s < server.slot_table.usable_count(); ++s) {
        // Each session's end prints the line: its numbers go without printf.
        char* end = std::to_chars(num, num + sizeof num - 1, kstate_get(server, server.slot_table.usable(s))).ptr;
        *end++ = ' ';
        line.append(num, static_cast<size_t>(end - num));
    }
    console_print(kTlsConsole, "%s\n", line.c_str());
}

// Takes the connection's place among those of its client address; one at its limit is
// closed at once.
bool admit_address(ServerState& server, int client, const NetAddress& peer, AddressPlace* place) {
    int open = 0;
    if (place->take(server.sessions, server.settings, AddressPlace::kRelay, client_address_key(peer.get()), &open))
        return true;
    console_print(kTlsConsole,
                  "Sorvane connection from %s closed at once: %d connections open from that address, the limit of "
                  "max_relay_per_address\n",
                  address_text(peer.get()).c_str(), open);
    close(client);
    return false;
}

// After the relay session: gives back what the session thread took and tells the end.
void sorvane_session_end(ServerState& server, int fd, std::unique_ptr<SessionScope> scope);

}  // namespace

void sorvane_session_thread(ServerState& server, int fd, std::unique_ptr<SessionScope> scope) {
    scope->list(fd);
    const int sid = scope->sid();
    const int open = server.sessions.open_count();
    ++server.relay_counts.inuse;
    ++server.relay_counts.balance;
    console_print(kTlsConsole, "Sorvane session #%d (sid) opened (total #sessions %d, #inuse %d, #balance %d)\n", sid,
                  open, server.relay_counts.inuse.load(), server.relay_counts.balance.load());
    // The session may go on on another thread: what follows its end goes with it.
    SessionScope* handed = scope.release();
    relay_session_serve(server, fd, sid, [&server, fd, handed](int) {
        sorvane_session_end(server, fd, std::unique_ptr<SessionScope>(handed));
    });
}

namespace {

void sorvane_session_end(ServerState& server, int fd, std::unique_ptr<SessionScope> scope) {
    const int sid = scope->sid();
    --server.relay_counts.inuse;
    shutdown(fd, SHUT_WR);
    // A client that has already closed leaves nothing to shut down: that is no failure.
    if (shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
        console_print(kTlsConsole, "shutdow error = %d\n", errno);
    } else {
        --server.relay_counts.balance;
    }
    close(fd);
    const int open = scope->close();
    console_print(kTlsConsole, "Sorvane session #%d (sid) closed (total #sessions %d) inuse: %d balance: %d\n", sid,
                  open, server.relay_counts.inuse.load(), server.relay_counts.balance.load());
    print_kstate_line(server);
}

}  // namespace

void sorvane_server_run(ServerState& server) {
    const Settings& settings = server.settings;
    const std::string& where = settings.server_port2;
    NetAddress addr;
    unsigned port = 0;
    std::string why;
    if (parse_listen_address(where, kDefaultRelayPort, &addr, &port, &why) != 0) {
        std::fprintf(stderr, "Unable to bind: server_port2 %s: %s\n", where.c_str(), why.c_str());
        server.run.clear_running();
        server_exit_now(1);
    }
    const std::string address = listen_host_text(where);

    // Nothing has used any slot yet.
    for (int s = 0; s < server.slot_table.usable_count(); ++s) kstate_set(server, server.slot_table.usable(s), 0);

    ListenStep failed = ListenStep::none;
    UniqueFd socket = listen_tcp(addr, kBacklog, settings.ipv6_dual_stack != 0, &failed);
    if (!socket.valid()) {
        const char* what = failed == ListenStep::socket   ? "Unable to create socket"
                           : failed == ListenStep::listen ? "Sorvane Server Unable to listen"
                                                          : "Unable to bind";
        std::fprintf(stderr, "%s: server_port2 %s: %s\n", what, where.c_str(), std::strerror(errno));
        server.run.clear_running();
        server_exit_now(1);
    }
    Listener listener;
    if (!listener.open(std::move(socket))) {
        std::fprintf(stderr, "Unable to create socket: server_port2 %s: %s\n", where.c_str(), std::strerror(errno));
        server.run.clear_running();
        server_exit_now(1);
    }
    {
        std::lock_guard<std::mutex> guard(g_listener_mutex);
        g_listener = &listener;
    }
    server.run.listener_ready();
    // A shutdown that came before the listener was published did not wake it.
    if (g_listener_stopping) listener.wake();

    // A rate below one session per second has no pause that expresses it: one per second.
    int per_sec = settings.nb_session_per_sec < 1 ? 1 : settings.nb_session_per_sec;
    int pause_ms = 1000 / per_sec;
    int last = 0;
    server.logs.start(settings);
    while (server.run.running()) {
        console_print(kTlsConsole, "Sorvane server ready on port %s:%u (total #sessions %d, #inuse %d, s=%d)\n",
                      address.c_str(), port, server.sessions.open_count(), server.relay_counts.inuse.load(), last);
        int client = -1;
        NetAddress peer;
        AddressPlace place;
        int error = 0;
        listener.tell_next_pause();
        auto tell_pause = [&server](int err, bool first) {
            if (!server.run.running()) return false;
            if (first) console_print(kTlsConsole, "Sorvane Server cannot accept now (error=%d), retrying\n", err);
            return true;
        };
        for (;;) {
            // Stopped by the shutdown while this thread slept: that too ends the listener.
            if (g_listener_stopping) break;
            if (listener.accept(-1, &client, &peer, tell_pause, &error) != Listener::Event::kConnection) {
                client = -1;
                break;
            }
            if (admit_address(server, client, peer, &place)) break;
            // Refused connections keep to the accept rate too.
            client = -1;
            sleep_ms(pause_ms);
        }
        if (client < 0) {
            // The shutdown wakes the listener: that is the orderly end.
            if (!g_listener_stopping && server.run.running())
                console_print(kTlsConsole, "Sorvane Server error, unable to accept client error=%d\n", error);
            break;
        }
        last = client;
        // Each answer of the element leaves in one send and the client waits for it:
        // Nagle's algorithm would only hold it back for the ACK of the previous one.
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The session is counted before its thread runs, so that the cap below sees it
        // however late the thread starts.
        auto scope = std::make_unique<SessionScope>(server.sessions, server.registry, Service::kRelay);
        scope->hold(std::move(place));
        SessionScope* handed = scope.release();
        if (!start_thread([&server, client, handed] {
                sorvane_session_thread(server, client, std::unique_ptr<SessionScope>(handed));
            })) {
            console_print(kTlsConsole, "Sorvane Server error, unable to start a session thread\n");
            close(client);
            delete handed;
        }
        sleep_ms(pause_ms);
        while (server.run.running() && server.sessions.open_count() > settings.nb_session_max) sleep_ms(10);
    }
    {
        std::lock_guard<std::mutex> guard(g_listener_mutex);
        g_listener = nullptr;
    }
    listener.close();
    console_print(kTlsConsole, "End of Sorvane Server Thread\n");
    server.run.request_stop();
    g_listener_ended = true;
}

void sorvane_server_start(ServerState& server) {
    g_listener_started = start_thread([&server] { sorvane_server_run(server); });
    if (!g_listener_started) console_print(kTlsConsole, "Sorvane Server error, unable to start its thread\n");
}

void sorvane_server_stop() {
    wake_listener();
    // The process ends soon after this returns: let the listener say that it ended.
    // It notices the closed socket at once, or after its pause between accepts.
    for (int waited = 0; g_listener_started && !g_listener_ended && waited < kListenerEndWaitMs; waited += 10)
        sleep_ms(10);
}

}  // namespace brix
