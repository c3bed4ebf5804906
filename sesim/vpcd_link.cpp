#include "sesim/vpcd_link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace sesim {

namespace {

constexpr int kPollMs = 100;
constexpr auto kRetryDelay = std::chrono::milliseconds(200);

// Waits for the fd to become readable while watching `stop`. False on stop or error.
bool wait_readable(int fd, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, kPollMs);
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) return true;
    }
    return false;
}

// Reads exactly `len` bytes; false when the peer closes or `stop` is set.
bool read_full(int fd, uint8_t* buf, size_t len, const std::atomic<bool>& stop) {
    size_t got = 0;
    while (got < len) {
        if (!wait_readable(fd, stop)) return false;
        ssize_t n = ::recv(fd, buf + got, len - got, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        got += static_cast<size_t>(n);
        // The driver writes a frame's length and body separately; acknowledging at
        // once keeps its Nagle wait from holding every body for a delayed ACK.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    return true;
}

bool write_full(int fd, const uint8_t* buf, size_t len) {
    while (len > 0) {
        ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool send_message(int fd, const Bytes& msg) {
    if (msg.size() > 0xFFFF) return false;
    uint8_t head[2] = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    return write_full(fd, head, 2) && write_full(fd, msg.data(), msg.size());
}

void pause_unless_stopped(const std::atomic<bool>& stop) {
    auto until = std::chrono::steady_clock::now() + kRetryDelay;
    while (!stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

UniqueFd VpcdLink::connect_once() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(cfg_.port);
    if (::getaddrinfo(cfg_.host.c_str(), port.c_str(), &hints, &res) != 0) return UniqueFd();
    UniqueFd fd;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        UniqueFd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!s.valid()) continue;
        if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
            fd = std::move(s);
            break;
        }
    }
    ::freeaddrinfo(res);
    if (fd.valid()) {
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

void VpcdLink::run(const std::atomic<bool>& stop) {
    bool waiting_said = false;
    while (!stop) {
        if (fault_file_present(cfg_.fault_file)) {
            // The card is out: pcscd sees an empty reader until the switch is off.
            pause_unless_stopped(stop);
            continue;
        }
        UniqueFd fd = connect_once();
        if (!fd.valid()) {
            if (!waiting_said) {
                std::fprintf(stderr, "sesim: waiting for vpcd at %s:%d\n", cfg_.host.c_str(), cfg_.port);
                waiting_said = true;
            }
            pause_unless_stopped(stop);
            continue;
        }
        std::fprintf(stderr, "sesim: connected to vpcd at %s:%d\n", cfg_.host.c_str(), cfg_.port);
        waiting_said = false;
        // Each connection is a fresh insertion. It comes up powered: when a drop and
        // the reconnection fall between two presence polls of the driver, pcscd never
        // notices the removal and goes on sending APDUs without powering on again.
        engine_.power_on();
        serve(fd.get(), stop);
        if (!stop) pause_unless_stopped(stop);
    }
}

void VpcdLink::serve(int fd, const std::atomic<bool>& stop) {
    for (;;) {
        uint8_t head[2];
        if (!read_full(fd, head, 2, stop)) return;
        Bytes msg(static_cast<size_t>(head[0] << 8 | head[1]));
        if (!read_full(fd, msg.data(), msg.size(), stop)) return;
        if (!handle(fd, msg)) return;
    }
}

bool VpcdLink::handle(int fd, const Bytes& msg) {
    if (msg.size() == 1) {
        switch (msg[0]) {
            case VPCD_POWER_OFF:
                engine_.power_off();
                return true;
            case VPCD_POWER_ON:
            case VPCD_RESET:
                engine_.power_on();
                return true;
            case VPCD_GET_ATR:
                return send_message(fd, engine_.atr());
            default:
                return true;  // commands of later driver versions: nothing to answer
        }
    }
    if (fault_file_present(cfg_.fault_file)) {
        std::fprintf(stderr, "sesim: the card is out, dropping the vpcd connection mid-APDU\n");
        return false;
    }
    Bytes resp;
    if (!engine_.transmit(msg, &resp)) {
        std::fprintf(stderr, "sesim: exchange failed, dropping the vpcd connection\n");
        return false;
    }
    return send_message(fd, resp);
}

}  // namespace sesim
