// Socket helpers: an owning descriptor and the address forms of the settings.
#pragma once
#include <netinet/in.h>

#include <string>

namespace brix {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A socket address of either family.
struct NetAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    unsigned port() const;
};

// Splits "host:port" and "[IPv6 address]:port". A text with two colons or more and no
// brackets is a bare IPv6 address without a port, as is "[address]" alone; a text
// without a colon is a host alone. *port is empty where no port is written. False when
// the brackets do not close or something other than ":port" follows them.
bool split_host_port(const std::string& text, std::string* host, std::string* port);

// "host:port" where host is an address of either family or a name (resolved to its
// first address, IPv4 or IPv6) and port a decimal number from 0 to 65535; empty host:
// every IPv4 interface. For a client's own use (tests, benchmarks).
bool parse_host_port(const std::string& text, NetAddress* out);

// A listening address from the settings, "host:port": host is an IPv4 address, an IPv6
// address in brackets ("[::1]:8888"), a name (bound to its first IPv4 address, or its
// first IPv6 address when it has none) or empty for every IPv4 interface; "[::]" is
// every IPv6 interface. port is a decimal number from 1 to 65535. Without a port the
// whole text is the host (a bare IPv6 address included) and the port is default_port.
// Fills *out and *port and returns 0, or returns -1 with the reason in *why; a text
// that is not understood is never widened to every interface.
int parse_listen_address(const std::string& text, unsigned default_port, NetAddress* out, unsigned* port,
                         std::string* why);

// "host:port" for a host written alone (a name, an IPv4 address, an IPv6 address
// bare or in brackets): IPv6 addresses come out in brackets.
std::string join_host_port(const std::string& host, unsigned port);

// The host of a listening address as the ready lines show it: as written, an IPv6
// address in brackets, "0.0.0.0" for every interface.
std::string listen_host_text(const std::string& text);

// The step of listen_tcp that failed, for the listeners' messages.
enum class ListenStep { none, socket, bind, listen };

// A listening TCP socket on the address, with SO_REUSEADDR; invalid on failure (errno
// tells why, *failed which step). An IPv6 socket takes IPv4 clients too only with
// dual_stack: "[::]" and "0.0.0.0" mean what they say.
UniqueFd listen_tcp(const NetAddress& addr, int backlog, bool dual_stack = false, ListenStep* failed = nullptr);

// Accept failures from a shortage (descriptors, buffers, memory) that passes when
// connections close: a listener pauses kAcceptRetryMs and tries again.
constexpr int kAcceptRetryMs = 100;
bool accept_error_is_transient(int err);

// Connects to host:port (an address of either family, IPv6 in brackets, or a name
// whose addresses are tried in turn) within timeout_ms in all; invalid on failure.
UniqueFd connect_tcp(const std::string& host_port, int timeout_ms = 10000);

// Writes every byte; false on error.
bool send_all(int fd, const void* data, size_t len);

// An address and port as log lines show them: "192.0.2.1:8888", "[2001:db8::1]:8888".
std::string endpoint_text(const sockaddr* addr);
// The host part alone: "192.0.2.1", "[2001:db8::1]".
std::string address_text(const sockaddr* addr);

// The local address (IPv6 in brackets) and port of a connected socket ("" and 0 when
// unknown): the server's own end, as the session logs show it.
void local_endpoint(int fd, std::string* address, int* port);
// The same for the client's end: the address and port it connects from.
void peer_endpoint(int fd, std::string* address, int* port);

// Waits until fd is readable or ms pass: 1 readable, 0 time out, -1 error.
int wait_readable(int fd, int ms);

}  // namespace brix
