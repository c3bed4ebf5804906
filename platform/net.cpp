#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace brix {

// Closes the descriptor held so far and takes ownership of the new one. Descriptor 0 counts as a
// real one; negative values mean none.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

unsigned NetAddress::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

namespace {

// Expects the family to be set already, since it decides where the port lies; the port is stored
// in network byte order.
void set_port(NetAddress* a, unsigned port) {
    if (a->family() == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&a->storage)->sin6_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in*>(&a->storage)->sin_port = htons(static_cast<uint16_t>(port));
}

// An address literal of either family; false for anything else.
bool address_literal(const std::string& host, NetAddress* out) {
    *out = NetAddress();
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out->storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        out->length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->storage);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        out->length = sizeof *v6;
        return true;
    }
    return false;
}

void every_ipv4_interface(NetAddress* out) {
    *out = NetAddress();
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out->storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    out->length = sizeof *v4;
}

struct AddrInfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// The addresses of a name, either family; 0 or getaddrinfo's error.
int resolve(const std::string& host, AddrInfoPtr* out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    out->reset(res);
    if (rc == 0 && !res) rc = EAI_NONAME;
    return rc;
}

void take(const addrinfo* a, NetAddress* out) {
    *out = NetAddress();
    // Copies the whole address, so the result stays valid after the resolver's list is freed.
    std::memcpy(&out->storage, a->ai_addr, a->ai_addrlen);
    out->length = a->ai_addrlen;
}

// The digit test refuses signs and spaces, which strtoul would accept. Five digits still allow
// 99999, so callers check the upper limit themselves.
bool decimal_port(const std::string& digits, unsigned* port) {
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *port = static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 10));
    return true;
}

}  // namespace

// "[::1]:443" gives "::1" and "443", "example:80" gives "example" and "80", and ":80" gives an
// empty host. A missing port is accepted and left empty, but a colon with nothing behind it fails.
bool split_host_port(const std::string& text, std::string* host, std::string* port) {
    port->clear();
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        *host = text.substr(1, close - 1);
        if (close + 1 == text.size()) return true;
        if (text[close + 1] != ':') return false;
        *port = text.substr(close + 2);
        return !port->empty();
    }
    const size_t colon = text.find(':');
    // More than one colon without brackets means a bare IPv6 address: "::1" is all host and has no
    // port.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        *host = text;  // a host alone, or a bare IPv6 address
        return true;
    }
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
    return !port->empty();
}

// The port is required here, because decimal_port refuses an empty string, and 0 is accepted. An
// empty host means every IPv4 interface; a name takes the first address the resolver returns and
// may block while it is looked up.
bool parse_host_port(const std::string& text, NetAddress* out) {
    std::string host, digits;
    unsigned port = 0;
    if (!split_host_port(text, &host, &digits) || !decimal_port(digits, &port) || port > 65535) return false;
    if (host.empty()) {
        every_ipv4_interface(out);
    } else if (!address_literal(host, out)) {
        AddrInfoPtr res(nullptr);
        if (resolve(host, &res) != 0) return false;
        take(res.get(), out);
    }
    set_port(out, port);
    return true;
}

// Returns 0, or -1 with the reason in why. Unlike parse_host_port, it falls back to default_port
// when the text has no port, and it refuses port 0.
int parse_listen_address(const std::string& text, unsigned default_port, NetAddress* out, unsigned* port,
                         std::string* why) {
    std::string host, digits;
    // Empty text splits without error, so text[0] exists when the split has failed.
    if (!split_host_port(text, &host, &digits)) {
        *why = text[0] == '[' ? "an IPv6 address is written \"[address]:port\"" : "the port is not a decimal number";
        return -1;
    }
    unsigned p = default_port;
    if (!digits.empty() && !decimal_port(digits, &p)) {
        *why = "the port is not a decimal number";
        return -1;
    }
    // Checks the default as well as a typed port; "70000" passes decimal_port and is stopped here.
    if (p < 1 || p > 65535) {
        *why = "the port is not from 1 to 65535";
        return -1;
    }
    *port = p;
    if (host.empty()) {
        every_ipv4_interface(out);
    } else if (!address_literal(host, out)) {
        // Digits and dots that are no IPv4 address ("1.2.3", "300.1.1.1"), or anything
        // with a colon that is no IPv6 address, are a typing error, not a host name.
        if (host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos) {
            *why = host.find(':') != std::string::npos ? "the address is not a valid IPv6 address"
                                                       : "the address is not a valid IPv4 address";
            return -1;
        }
        AddrInfoPtr res(nullptr);
        int rc = resolve(host, &res);
        if (rc != 0) {
            *why = std::string("the host name does not resolve (") + gai_strerror(rc) + ")";
            return -1;
        }
        // As before IPv6: a name that has an IPv4 address binds that one.
        const addrinfo* chosen = res.get();
        // Takes the first IPv4 entry in the list; without one, the list's first address stays
        // chosen.
        for (const addrinfo* a = res.get(); a; a = a->ai_next)
            if (a->ai_family == AF_INET) {
                chosen = a;
                break;
            }
        take(chosen, out);
    }
    set_port(out, p);
    return 0;
}

// "::1" and 443 give "[::1]:443"; a host that already has its brackets is not wrapped again.
std::string join_host_port(const std::string& host, unsigned port) {
    const bool bare_v6 = host.find(':') != std::string::npos && host[0] != '[';
    return (bare_v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string listen_host_text(const std::string& text) {
    std::string host, port;
    split_host_port(text, &host, &port);
    // Same meaning as in parse_listen_address: no host stands for every IPv4 interface.
    if (host.empty()) return "0.0.0.0";
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Returns a listening socket, or an invalid descriptor with the failing step in failed, which may
// be null, and the cause in errno.
UniqueFd listen_tcp(const NetAddress& addr, int backlog, bool dual_stack, ListenStep* failed) {
    ListenStep step = ListenStep::none;
    UniqueFd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) step = ListenStep::socket;
    if (step == ListenStep::none) {
        int one = 1;
        // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (addr.family() == AF_INET6) {
            // Set explicitly both ways, because the system's default for IPV6_V6ONLY can be
            // configured.
            int v6only = dual_stack ? 0 : 1;
            setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        }
        if (::bind(fd.get(), addr.get(), addr.length) != 0)
            step = ListenStep::bind;
        else if (::listen(fd.get(), backlog) != 0)
            step = ListenStep::listen;
    }
    if (step != ListenStep::none) {
        // Closing the socket may change errno, so the cause is kept across the reset.
        int e = errno;
        fd.reset();
        errno = e;
    }
    if (failed) *failed = step;
    return fd;
}

// These errors mean a shortage of descriptors, buffers or memory, not a broken listening socket,
// so a later accept may succeed.
bool accept_error_is_transient(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Tries the addresses of the host in order and returns the first connected socket in blocking
// mode, or an invalid descriptor.
UniqueFd connect_tcp(const std::string& host_port, int timeout_ms) {
    std::string host, digits;
    unsigned port = 0;
    if (!split_host_port(host_port, &host, &digits) || !decimal_port(digits, &port) || port > 65535 || host.empty())
        return UniqueFd();
    std::vector<NetAddress> targets;
    NetAddress literal;
    if (address_literal(host, &literal)) {
        targets.push_back(literal);
    } else {
        AddrInfoPtr res(nullptr);
        if (resolve(host, &res) != 0) return UniqueFd();
        for (const addrinfo* a = res.get(); a; a = a->ai_next) {
            targets.emplace_back();
            take(a, &targets.back());
        }
    }
    // One deadline covers all targets, counted from after the name lookup: with 5000 ms, a first
    // target refused after 1200 ms leaves 3800 ms for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (NetAddress& target : targets) {
        set_port(&target, port);
        UniqueFd fd(::socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) continue;
        if (::connect(fd.get(), target.get(), target.length) != 0) {
            if (errno != EINPROGRESS) continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd.get(), POLLOUT, 0};
            // When the time is used up the whole attempt ends, since no later target would have
            // any left.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return UniqueFd();
            int err = 0;
            socklen_t len = sizeof err;
            // POLLOUT only says that the attempt is over; SO_ERROR tells how it ended. A refusal
            // moves on to the next target.
            if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
        }
        // Only the connect needed non-blocking mode. send_all counts EAGAIN as a failure, so the
        // socket goes back to blocking.
        const int flags = fcntl(fd.get(), F_GETFL);
        fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }
    return UniqueFd();
}

bool send_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // send may take only part: of 10000 bytes with 4000 accepted, the loop goes on with 6000.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string address_text(const sockaddr* addr) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr->sa_family == AF_INET) {
        // Dotted decimal by hand: inet_ntop formats it through the C library's printf,
        // and every relay connection formats three addresses.
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
        char* p = text;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) *p++ = '.';
            const unsigned v = b[i];
            if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
            if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
            *p++ = static_cast<char>('0' + v % 10);
        }
        return std::string(text, static_cast<size_t>(p - text));
    }
    if (addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
        return std::string("[") + text + "]";
    }
    return std::string();
}

std::string endpoint_text(const sockaddr* addr) {
    std::string host = address_text(addr);
    if (host.empty()) return host;
    // A non-empty host means address_text knew the family, so anything but IPv4 is IPv6 here.
    const unsigned port = addr->sa_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port)
                                                     : ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    return host + ":" + std::to_string(port);
}

namespace {

// The address (IPv6 in brackets) and port of one end of a connected socket ("" and 0
// when unknown).
void endpoint(int fd, bool peer, std::string* address, int* port) {
    NetAddress end;
    // The call reads length as the room available and writes back the size of the address.
    end.length = sizeof end.storage;
    *port = 0;
    address->clear();
    const int rc = peer ? getpeername(fd, end.get(), &end.length) : getsockname(fd, end.get(), &end.length);
    if (rc != 0) return;
    *address = address_text(end.get());
    if (!address->empty()) *port = static_cast<int>(end.port());
}

}  // namespace

void local_endpoint(int fd, std::string* address, int* port) {
    endpoint(fd, false, address, port);
}

void peer_endpoint(int fd, std::string* address, int* port) {
    endpoint(fd, true, address, port);
}

// Returns 1 when poll reports an event, which includes a hang-up or socket error that the next
// read will show, 0 on timeout and -1 on failure. A negative ms waits without limit.
int wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int rc = ::poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        return rc > 0 ? 1 : 0;
    }
}

}  // namespace brix
