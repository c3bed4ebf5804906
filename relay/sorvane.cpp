#include "relay/sorvane.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/console.h"
#include "core/locks.h"
#include "core/server.h"
#include "core/settings.h"
#include "core/slots.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "relay/se_exchange.h"
#include "relay/session.h"
#include "relay/sorvane_server.h"

namespace brix {

namespace {

constexpr int kTlsConsole = 1;
constexpr int kBacklog = 4;

// Process-wide so that the shutdown can close it; 0 when closed.
std::atomic<int> g_listen_socket{0};
// Changed under the Sorvane counters lock, read without it for printing.
std::atomic<int> g_inuse{0};
std::atomic<int> g_balance{0};

int open_sessions() {
    LockGuard guard(kSessionsLock);
    return g_open_sessions;
}

void close_listener() {
    int fd = g_listen_socket.exchange(0);
    if (fd <= 0) return;
    // shutdown wakes a thread blocked in accept; close alone would not on Linux.
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// The kstate of every slot, in slot order, on one line.
void print_kstate_line() {
    std::string line = "kstate: ";
    char num[16];
    for (int s = 0; s < g_slots.usable_count(); ++s) {
        std::snprintf(num, sizeof num, "%d ", kstate_get(g_slots.usable(s)));
        line += num;
    }
    console_print(kTlsConsole, "%s\n", line.c_str());
}

}  // namespace

int sorvane_inuse() { return g_inuse.load(); }
int sorvane_balance() { return g_balance.load(); }

void sorvane_session_thread(int fd) {
    int sid, open;
    {
        LockGuard guard(kSessionsLock);
        sid = ++g_session_counter;
        open = ++g_open_sessions;
    }
    {
        LockGuard guard(kSorvaneCountersLock);
        ++g_inuse;
    }
    {
        LockGuard guard(kSorvaneCountersLock);
        ++g_balance;
    }
    console_print(kTlsConsole, "Sorvane session #%d (sid) opened (total #sessions %d, #inuse %d, #balance %d)\n", sid, open,
                  g_inuse.load(), g_balance.load());
    relay_session_run(fd, sid);
    {
        LockGuard guard(kSorvaneCountersLock);
        --g_inuse;
    }
    shutdown(fd, SHUT_WR);
    if (shutdown(fd, SHUT_RDWR) != 0) {
        console_print(kTlsConsole, "shutdow error = %d\n", errno);
    } else {
        LockGuard guard(kSorvaneCountersLock);
        --g_balance;
    }
    close(fd);
    {
        LockGuard guard(kSessionsLock);
        open = --g_open_sessions;
    }
    console_print(kTlsConsole, "Sorvane session #%d (sid) closed (total #sessions %d) inuse: %d balance: %d\n", sid, open,
                  g_inuse.load(), g_balance.load());
    print_kstate_line();
}

void sorvane_server_run() {
    std::string address = "0.0.0.0";
    unsigned port = 444;
    const std::string& where = g_settings.server_port2;
    size_t colon = where.find(':');
    if (colon != std::string::npos) {
        address = where.substr(0, colon);
        port = static_cast<unsigned>(std::strtoul(where.c_str() + colon + 1, nullptr, 10)) & 0xFFFFu;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) addr.sin_addr.s_addr = htonl(INADDR_ANY);

    // Nothing has used any slot yet.
    for (int s = 0; s < g_slots.usable_count(); ++s) kstate_set(g_slots.usable(s), 0);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("Unable to create socket");
        g_server_running = 0;
        std::exit(1);
    }
    g_listen_socket = fd;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        perror("Unable to bind");
        g_server_running = 0;
        std::exit(1);
    }
    if (listen(fd, kBacklog) != 0) {
        perror("Sorvane Server Unable to listen");
        g_server_running = 0;
        std::exit(1);
    }

    // A rate below one session per second has no pause that expresses it: one per second.
    int per_sec = g_settings.nb_session_per_sec < 1 ? 1 : g_settings.nb_session_per_sec;
    int pause_ms = 1000 / per_sec;
    int last = 0;
    while (g_server_running) {
        console_print(kTlsConsole, "Sorvane server ready on port %s:%u (total #sessions %d, #inuse %d, s=%d)\n",
                      address.c_str(), port, open_sessions(), g_inuse.load(), last);
        int client = -1;
        do {
            // Closed by the shutdown while this thread slept: that too ends the listener.
            int listening = g_listen_socket.load();
            errno = EBADF;
            client = listening > 0 ? accept4(listening, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        } while (client < 0 && errno == EINTR);
        if (client < 0) {
            console_print(kTlsConsole, "Sorvane Server error, unable to accept client error=%d\n", errno);
            break;
        }
        last = client;
        if (!start_thread([client] { sorvane_session_thread(client); })) {
            console_print(kTlsConsole, "Sorvane Server error, unable to start a session thread\n");
            close(client);
        }
        sleep_ms(pause_ms);
        while (g_server_running && open_sessions() > g_settings.nb_session_max) sleep_ms(10);
    }
    close_listener();
    console_print(kTlsConsole, "End of Sorvane Server Thread\n");
    g_server_running = 0;
}

void sorvane_server_start() {
    if (!start_thread(sorvane_server_run))
        console_print(kTlsConsole, "Sorvane Server error, unable to start its thread\n");
}

void sorvane_server_stop() { close_listener(); }

}  // namespace brix
