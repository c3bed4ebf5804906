// HTTP itself (the request line, headers, methods, status lines, HEAD, compression)
// is cpp-httplib's request processing; the connections are the listener's own
// (status/http_listener.h), because the library's own accept loop queues every
// connection without a bound and times single reads only.
#include "status/status_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/console.h"
#include "core/server_state.h"
#include "platform/net.h"
#include "status/http_listener.h"
#include "status/outputs.h"

namespace brix {

namespace {

// Pollers that arrive in a burst wait in the backlog rather than being refused.
constexpr int kBacklog = SOMAXCONN;
// The largest answer a request may produce (the document of a full bank is far less).
constexpr size_t kAnswerMax = 16u << 20;

// The request head as the library reads it, and its answer collected in memory.
class MemoryStream : public httplib::Stream {
public:
    MemoryStream(const std::string& in, std::string* out, const std::string& ip, int port)
        : in_(in), out_(out), ip_(ip), port_(port) {}
    bool is_readable() const override { return pos_ < in_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        size_t n = in_.size() - pos_ < size ? in_.size() - pos_ : size;
        std::memcpy(ptr, in_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (out_->size() + size > kAnswerMax) return -1;
        out_->append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = ip_;
        port = port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    const std::string& in_;
    size_t pos_ = 0;
    std::string* out_;
    std::string ip_;
    int port_;
};

bool read_only(const std::string& method) {
    return method == "GET" || method == "HEAD";
}

void refuse_method(httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("Only GET and HEAD are served here.\n", "text/plain; charset=utf-8");
}

class StatusHttp : public httplib::Server {
public:
    explicit StatusHttp(ServerState& server) {
        set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
        // Anything but GET and HEAD is refused before a byte of its body is read.
        set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            if (read_only(req.method)) return HandlerResponse::Unhandled;
            refuse_method(res);
            return HandlerResponse::Handled;
        });
        set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
            if (read_only(req.method)) return 100;
            refuse_method(res);
            return 405;
        });
        set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
        });
        Get("/metrics", [&server](const httplib::Request&, httplib::Response& res) {
            res.set_content(metrics_text(bank_snapshot(server)), "text/plain; version=0.0.4; charset=utf-8");
        });
        Get("/status.json", [&server](const httplib::Request&, httplib::Response& res) {
            res.set_content(status_json(bank_snapshot(server)), "application/json");
        });
        Get("/", [&server](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Security-Policy", status_page_policy());
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_content(status_page(bank_snapshot(server)), "text/html; charset=utf-8");
        });
    }

    std::string answer(const std::string& head, const std::string& ip, int port) {
        std::string out;
        MemoryStream stream(head, &out, ip, port);
        bool closed = true;
        // Ranges would let a short request ask for the same body many times over.
        process_request(stream, true, closed, [](httplib::Request& req) { req.ranges.clear(); });
        return out;
    }
};

HttpListener* g_listener = nullptr;

bool is_loopback(const NetAddress& addr) {
    if (addr.family() == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(addr.get())->sin_addr.s_addr) >> 24) == 127;
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(addr.get())->sin6_addr;
    return addr.family() == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&a6);
}

}  // namespace

std::string status_http_answer(ServerState& server, const std::string& head, const std::string& ip, int port) {
    StatusHttp http(server);
    return http.answer(head, ip, port);
}

void status_server_start(ServerState& server) {
    const Settings& settings = server.settings;
    const std::string& spec = settings.status_port;
    if (spec.empty() || g_listener) return;
    NetAddress addr;
    unsigned port = 0;
    std::string why;
    if (parse_listen_address(spec, kDefaultStatusPort, &addr, &port, &why) != 0) {
        console_print(0, "** status_port %s: %s, the status listener does not start\n", spec.c_str(), why.c_str());
        return;
    }
    const std::string host = listen_host_text(spec);
    UniqueFd fd = listen_tcp(addr, kBacklog, settings.ipv6_dual_stack != 0);
    if (!fd.valid()) {
        console_print(0, "** Status listener unable to listen on %s:%u: %s\n", host.c_str(), port,
                      std::strerror(errno));
        return;
    }
    // Made once and never destroyed: the listener's thread may still answer while the
    // process ends.
    StatusHttp* http = new StatusHttp(server);
    auto listener = std::make_unique<HttpListener>();
    auto respond = [http](const std::string& head, const std::string& ip, int port) {
        return http->answer(head, ip, port);
    };
    if (!listener->start(std::move(fd), respond, HttpLimits())) {
        console_print(0, "** Status listener unable to start its thread\n");
        return;
    }
    g_listener = listener.release();
    if (!is_loopback(addr))
        console_print(0, "** The status on %s:%u is readable by anyone who can reach that address\n", host.c_str(),
                      port);
    console_print(0, "Status listener ready on %s:%u (/metrics, /status.json, /)\n", host.c_str(), port);
}

void status_server_stop() {
    if (!g_listener) return;
    g_listener->stop();
    delete g_listener;
    g_listener = nullptr;
}

}  // namespace brix
