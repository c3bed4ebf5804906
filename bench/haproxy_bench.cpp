// One relay connection (TLS 1.3 PSK with ECDHE on P-256, one echo line) through
// HAProxy, which routes it by server name, next to the same connection straight to
// the relay, alternating so that both see the same machine state.
//   haproxy_bench HAPROXY_PORT RELAY_PORT SERVER_NAME PSK_HEX COUNT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/tls_client.h"

using Clock = std::chrono::steady_clock;

namespace {

const std::string kLine = "one echo line through the secure element\r\n";

double us_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Connect, handshake, one echo: the timed part. The close and the relay's end of
// session come after, untimed, so that the next connection finds the slot free.
bool one_connection(int port, const brix::test::ClientOptions& opt, double* handshake_us, double* total_us) {
    Clock::time_point t0 = Clock::now();
    int fd = connect_to(port);
    if (fd < 0) return false;
    bool ok = false;
    {
        brix::test::Tls13Client c(opt, fd);
        if (c.handshake() == 1) {
            Clock::time_point t1 = Clock::now();
            if (c.write(kLine) && c.read() == kLine) {
                *handshake_us = us_between(t0, t1);
                *total_us = us_between(t0, Clock::now());
                ok = true;
            }
        }
        SSL_shutdown(c.ssl());
        char b;
        while (recv(fd, &b, 1, 0) > 0) {
        }
    }
    close(fd);
    // pcscd finishes the slot's power-off after the relay has closed: a connection
    // right behind would wait for it and charge that to its own path.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Path {
    Path(const char* n, int p) : name(n), port(p) {}
    const char* name;
    int port;
    std::vector<double> handshake, total;
    int retries = 0;

    bool run(const brix::test::ClientOptions& opt, bool keep) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            double h = 0, t = 0;
            if (one_connection(port, opt, &h, &t)) {
                if (keep) {
                    handshake.push_back(h);
                    total.push_back(t);
                }
                return true;
            }
            ++retries;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::fprintf(stderr, "haproxy_bench: %s: three connections in a row failed\n", name);
        return false;
    }
    void print() const {
        std::printf("   %-8s %8.0f us per connection  (handshake %.0f us, echo round trip %.0f us)\n", name,
                    median(total), median(handshake), median(total) - median(handshake));
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HAPROXY_PORT RELAY_PORT SERVER_NAME PSK_HEX COUNT\n", argv[0]);
        return 2;
    }
    brix::test::ClientOptions opt;
    opt.server_name = argv[3];
    std::string hex = argv[4];
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        opt.psk.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    int count = std::atoi(argv[5]);
    if (opt.psk.size() != 32 || count < 1) {
        std::fprintf(stderr, "haproxy_bench: PSK_HEX takes 32 bytes, COUNT at least 1\n");
        return 2;
    }
    Path haproxy("haproxy", std::atoi(argv[1]));
    Path relay("relay", std::atoi(argv[2]));
    // The first connections pay for page faults and the first PC/SC power-up.
    for (int i = 0; i < 3; ++i) {
        if (!haproxy.run(opt, false) || !relay.run(opt, false)) return 1;
    }
    // Each path goes first every other round, so that neither always follows the other.
    for (int i = 0; i < count; ++i) {
        Path& first = i % 2 ? relay : haproxy;
        Path& second = i % 2 ? haproxy : relay;
        if (!first.run(opt, true) || !second.run(opt, true)) return 1;
    }
    std::printf("== TLS 1.3 PSK-ECDHE handshake + one echo line, median of %d connections each\n", count);
    haproxy.print();
    relay.print();
    double h = median(haproxy.total), r = median(relay.total);
    std::printf("== ratio haproxy / relay: %.3f  (target 1.1; %.0f us more per connection)\n", h / r, h - r);
    if (haproxy.retries + relay.retries > 0)
        std::printf("   (retried connections: haproxy %d, relay %d)\n", haproxy.retries, relay.retries);
    return 0;
}
