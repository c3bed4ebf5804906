/*
 * Forwards loopback TCP connections through threads that slow them down. The accept thread pairs
 * each client with a new connection to the target and starts two pumps, one per direction, which
 * cut what they receive into random pieces and delay each one. The loops look at stop_ between
 * short waits, so the destructor can join them. mutex_ guards the set of silent connections and
 * the lists the accept thread fills.
 */
#include "tests/support/poor_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

namespace brix::test {

namespace {

int loopback_socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Each piece leaves as a segment of its own.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Waits up to 100 ms; true when fd has something (data, end or error).
bool ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
}

}  // namespace

PoorLink::PoorLink(int target_port, Options options) : options_(options), target_port_(target_port) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 makes the kernel pick a free port, which getsockname reads back for port().
    sockaddr_in a = loopback(0);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 64);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The accept thread is joined first because it alone adds to pumps_ and fds_; afterwards both
// lists can be walked without the mutex. The descriptors are closed only when no pump can still
// use them.
PoorLink::~PoorLink() {
    stop_ = true;
    thread_.join();
    close(listen_);
    for (std::thread& t : pumps_) t.join();
    for (int fd : fds_) close(fd);
}

void PoorLink::serve() {
    unsigned seed = options_.seed;
    while (!stop_) {
        if (!ready(listen_)) continue;
        int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int server = loopback_socket();
        // With a send timeout, a receiver that stops reading makes send() return EAGAIN after 100
        // ms instead of blocking, so deliver() gets back to its check of stop_.
        timeval tv{0, 100 * 1000};
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        setsockopt(server, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in to = loopback(target_port_);
        // A client whose target cannot be reached is closed at once and takes no connection
        // number.
        if (connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(client);
            close(server);
            continue;
        }
        ++connections_;
        std::lock_guard<std::mutex> guard(mutex_);
        fds_.push_back(client);
        fds_.push_back(server);
        // The first connected pair raises connections_ to 1 and so gets k = 0, the number
        // go_silent() expects.
        const int k = connections_ - 1;
        pumps_.emplace_back([this, client, server, k, seed] { pump(client, server, k, seed); });
        // Each direction draws from its own seed: with seed 1, connection 0 uses 1 and 2,
        // connection 1 uses 3 and 4.
        pumps_.emplace_back([this, client, server, k, seed] { pump(server, client, k, seed + 1); });
        seed += 2;
    }
}

void PoorLink::go_silent(int k) {
    std::lock_guard<std::mutex> guard(mutex_);
    silent_.insert(k);
}

bool PoorLink::silent(int k) {
    std::lock_guard<std::mutex> guard(mutex_);
    return silent_.count(k) != 0;
}

// send() may take only part of a piece: if 40 of 64 bytes go out, the loop goes on with the other
// 24. A timeout or an interrupt is retried; a stop with bytes left returns false.
bool PoorLink::deliver(int to, const char* data, size_t len) {
    while (len > 0 && !stop_) {
        ssize_t n = send(to, data, len, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return len == 0;
}

void PoorLink::pump(int from, int to, int k, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> piece(1, options_.max_piece);
    std::uniform_int_distribution<int> delay(options_.min_delay_ms, options_.max_delay_ms);
    char buf[4096];
    while (!stop_) {
        // A silent connection is not read at all, so new data and even the sender's end stay in
        // the kernel and are not passed on.
        if (silent(k)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!ready(from)) continue;
        ssize_t n = recv(from, buf, sizeof buf, 0);
        if (n <= 0) {
            // The end travels on as the end; the other direction goes on until its own.
            shutdown(to, SHUT_WR);
            return;
        }
        for (ssize_t at = 0; at < n && !stop_;) {
            // The draw is capped by what is left: a chunk of 100 bytes with draws of 64 and 50
            // leaves as 64 and 36.
            size_t len = std::min(piece(random), static_cast<size_t>(n - at));
            std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
            while (silent(k) && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!deliver(to, buf + at, len)) {
                // The receiver is gone or the link is stopping, so this direction ends; both
                // descriptors stay open until the destructor closes them.
                shutdown(from, SHUT_RD);
                return;
            }
            at += static_cast<ssize_t>(len);
        }
    }
}

}  // namespace brix::test
