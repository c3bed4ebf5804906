#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace brix {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool parse_host_port(const std::string& text, sockaddr_in* out) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || p < 0 || p > 65535) return false;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(p));
    if (host.empty()) {
        out->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    out->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

int parse_listen_address(const std::string& text, unsigned default_port, sockaddr_in* out, unsigned* port,
                         std::string* why) {
    size_t colon = text.find(':');
    std::string host = text.substr(0, colon);
    unsigned p = default_port;
    if (colon != std::string::npos) {
        std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
            *why = "the port is not a decimal number";
            return -1;
        }
        p = static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 10));
    }
    if (p < 1 || p > 65535) {
        *why = "the port is not from 1 to 65535";
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(p));
    *port = p;
    if (host.empty()) {
        out->sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return 0;
    // Digits and dots that are no IPv4 address ("1.2.3", "300.1.1.1") are a typing
    // error, not a host name to look up.
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        *why = "the address is not a valid IPv4 address";
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        *why = std::string("the host name does not resolve to an IPv4 address (") + gai_strerror(rc) + ")";
        if (res) freeaddrinfo(res);
        return -1;
    }
    out->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

UniqueFd listen_tcp(const sockaddr_in& addr, int backlog) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        int e = errno;
        fd.reset();
        errno = e;
    }
    return fd;
}

bool accept_error_is_transient(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

UniqueFd connect_tcp(const std::string& host_port) {
    sockaddr_in addr;
    if (!parse_host_port(host_port, &addr)) return UniqueFd();
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

bool send_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// The address and port of one end of a connected socket ("" and 0 when unknown).
void endpoint(int fd, bool peer, std::string* address, int* port) {
    sockaddr_in end{};
    socklen_t len = sizeof end;
    char text[INET_ADDRSTRLEN] = "";
    *port = 0;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&end), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&end), &len);
    if (rc == 0 && end.sin_family == AF_INET) {
        inet_ntop(AF_INET, &end.sin_addr, text, sizeof text);
        *port = ntohs(end.sin_port);
    }
    *address = text;
}

}  // namespace

void local_endpoint(int fd, std::string* address, int* port) { endpoint(fd, false, address, port); }

void peer_endpoint(int fd, std::string* address, int* port) { endpoint(fd, true, address, port); }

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
