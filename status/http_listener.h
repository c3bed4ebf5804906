// The connections of the status listener, on one thread of its own: many slow or
// silent clients cost a descriptor and a small buffer each, never a thread, and none
// of them can hold the others up.
//
// Each connection carries one request: its head (request line and headers) must arrive
// whole within head_ms and fit in head_max bytes; the answer is made at once and must
// be taken within write_ms; then the connection closes (after reading off, for a
// short while, whatever the client still sends, so that it gets the answer rather than
// a reset). A request body is never read.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "platform/net.h"

namespace brix {

struct HttpLimits {
    // Past it a connection makes room for a newcomer: the oldest whose answer was sent
    // (it only lingers), else the oldest still sending its head.
    int max_connections = 128;
    // Connections of one client (an IPv4 address or an IPv6 /64): past it one of that
    // client's own goes, the oldest lingering, else the oldest still sending its head.
    int max_per_address = 16;
    size_t head_max = 8192;
    int head_ms = 5000;
    int write_ms = 10000;
    int linger_ms = 1000;
};

// The whole answer (status line, headers, body) to one request head; client is the
// peer's address and port.
using HttpResponder = std::function<std::string(const std::string& head, const std::string& ip, int port)>;

class HttpListener {
public:
    HttpListener() = default;
    ~HttpListener() { stop(); }
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Serves the listening socket on a thread of its own; false when the thread or its
    // wake-up pipe cannot be made.
    bool start(UniqueFd listener, HttpResponder responder, const HttpLimits& limits);
    // Closes every connection and the listening socket, and joins the thread.
    void stop();

private:
    void run();

    UniqueFd listener_;
    UniqueFd wake_read_, wake_write_;
    HttpResponder responder_;
    HttpLimits limits_;
    std::thread thread_;
};

}  // namespace brix
