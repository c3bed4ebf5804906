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

// A listening TCP socket on the address, with SO_REUSEADDR; invalid on failure
// (errno tells why).
UniqueFd listen_tcp(const sockaddr_in& addr, int backlog);

// Connects to host:port; invalid on failure.
UniqueFd connect_tcp(const std::string& host_port);

// Writes every byte; false on error.
bool send_all(int fd, const void* data, size_t len);

// The local address and port of a connected socket ("" and 0 when unknown): the
// server's own end, as the session logs show it.
void local_endpoint(int fd, std::string* address, int* port);

// Waits until fd is readable or ms pass: 1 readable, 0 time out, -1 error.
int wait_readable(int fd, int ms);

}  // namespace brix
