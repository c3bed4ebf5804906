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

// "address:port" (address may be empty or a dotted IPv4 address or a host name).
bool parse_host_port(const std::string& text, sockaddr_in* out);

// A listening address from the settings, "host:port": host is a dotted IPv4 address,
// a name (bound to its first IPv4 address) or empty for every interface; port is a
// decimal number from 1 to 65535. Without ":" the whole text is the host and the port
// is default_port. Fills *out and *port and returns 0, or returns -1 with the reason in
// *why; a text that is not understood is never widened to every interface.
int parse_listen_address(const std::string& text, unsigned default_port, sockaddr_in* out, unsigned* port,
                         std::string* why);

// A listening TCP socket on the address, with SO_REUSEADDR; invalid on failure
// (errno tells why).
UniqueFd listen_tcp(const sockaddr_in& addr, int backlog);

// Accept failures from a shortage (descriptors, buffers, memory) that passes when
// connections close: a listener pauses kAcceptRetryMs and tries again.
constexpr int kAcceptRetryMs = 100;
bool accept_error_is_transient(int err);

// Connects to host:port; invalid on failure.
UniqueFd connect_tcp(const std::string& host_port);

// Writes every byte; false on error.
bool send_all(int fd, const void* data, size_t len);

// The local address and port of a connected socket ("" and 0 when unknown): the
// server's own end, as the session logs show it.
void local_endpoint(int fd, std::string* address, int* port);
// The same for the client's end: the address and port it connects from.
void peer_endpoint(int fd, std::string* address, int* port);

// Waits until fd is readable or ms pass: 1 readable, 0 time out, -1 error.
int wait_readable(int fd, int ms);

}  // namespace brix
