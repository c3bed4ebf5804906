#include "status/http_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/console.h"
#include "core/session_limits.h"
#include "platform/clock.h"

namespace brix {

namespace {

// Accepts taken in one turn of the loop, so that a flood of connections cannot keep
// the loop from serving the ones it holds.
constexpr int kAcceptsPerTurn = 64;
// What a closing connection may still send before it is cut off.
constexpr size_t kLingerDrainMax = 65536;

const char kHeadTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n"
    "Connection: close\r\n\r\nRequest head too large.\n";

struct Connection {
    enum State { kReading, kWriting, kLingering };
    UniqueFd fd;
    std::string ip;
    std::string key;  // the client's address as limits count it
    int port = 0;
    State state = kReading;
    std::string in, out;
    size_t sent = 0, drained = 0;
    int64_t deadline = 0;
    int64_t accepted = 0;
};

// End of the request head ("\r\n\r\n", or bare line feeds), or npos.
size_t head_end(const std::string& in) {
    size_t crlf = in.find("\r\n\r\n");
    size_t lf = in.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
    if (crlf == std::string::npos) return lf + 2;
    if (lf == std::string::npos) return crlf + 4;
    return crlf + 4 < lf + 2 ? crlf + 4 : lf + 2;
}

}  // namespace

bool HttpListener::start(UniqueFd listener, HttpResponder responder, const HttpLimits& limits) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wake_read_.reset(pipe_fds[0]);
    wake_write_.reset(pipe_fds[1]);
    fcntl(listener.get(), F_SETFL, fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
    listener_ = std::move(listener);
    responder_ = std::move(responder);
    limits_ = limits;
    thread_ = std::thread([this] { run(); });
    return true;
}

void HttpListener::stop() {
    if (!thread_.joinable()) return;
    const char c = 's';
    ssize_t ignored = write(wake_write_.get(), &c, 1);
    (void)ignored;
    thread_.join();
    listener_.reset();
}

void HttpListener::run() {
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<pollfd> fds;
    int64_t accept_paused_until = 0;
    bool short_of_descriptors = false;
    char buf[4096];

    auto close_at = [&](size_t i) { conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i)); };
    // The oldest connection in the state, of the client key when one is given; npos
    // when none.
    auto oldest_in = [&](Connection::State state, const std::string* key) {
        size_t oldest = conns.size();
        for (size_t i = 0; i < conns.size(); ++i)
            if (conns[i]->state == state && (!key || conns[i]->key == *key) &&
                (oldest == conns.size() || conns[i]->accepted < conns[oldest]->accepted))
                oldest = i;
        return oldest == conns.size() ? std::string::npos : oldest;
    };
    // Makes room for a newcomer. A connection whose answer went out only lingers to let
    // its client read it: it goes before one that still waits for its answer, so that
    // clients which take their answer and never close cannot crowd out the pollers.
    auto evict_for_newcomer = [&]() {
        size_t victim = oldest_in(Connection::kLingering, nullptr);
        if (victim == std::string::npos) victim = oldest_in(Connection::kReading, nullptr);
        if (victim == std::string::npos) return false;
        close_at(victim);
        return true;
    };
    // Room for one more connection of the client key. A client at its limit makes room
    // from its own connections only (one that lingers, else the oldest still sending its
    // head), so that it never takes more than its share however it behaves; false when
    // all of them are being answered.
    auto room_for_client = [&](const std::string& key) {
        int open = 0;
        for (const auto& c : conns)
            if (c->key == key) ++open;
        if (limits_.max_per_address <= 0 || open < limits_.max_per_address) return true;
        size_t victim = oldest_in(Connection::kLingering, &key);
        if (victim == std::string::npos) victim = oldest_in(Connection::kReading, &key);
        if (victim == std::string::npos) return false;
        close_at(victim);
        return true;
    };
    auto begin_answer = [&](Connection& c, std::string answer, int64_t now) {
        c.out = std::move(answer);
        c.sent = 0;
        c.state = Connection::kWriting;
        c.deadline = now + limits_.write_ms;
    };
    // False when the connection is finished with.
    auto on_readable = [&](Connection& c, int64_t now) {
        if (c.state == Connection::kLingering) {
            ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
            if (n > 0) c.drained += static_cast<size_t>(n);
            return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)) ? c.drained < kLingerDrainMax : false;
        }
        size_t room = limits_.head_max - c.in.size();
        ssize_t n = recv(c.fd.get(), buf, room < sizeof buf ? room : sizeof buf, 0);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n == 0) return false;
        c.in.append(buf, static_cast<size_t>(n));
        size_t end = head_end(c.in);
        if (end != std::string::npos) {
            c.in.resize(end);
            begin_answer(c, responder_(c.in, c.ip, c.port), now);
        } else if (c.in.size() >= limits_.head_max) {
            begin_answer(c, kHeadTooLarge, now);
        }
        return true;
    };
    auto on_writable = [&](Connection& c, int64_t now) {
        while (c.sent < c.out.size()) {
            ssize_t n = send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            if (n <= 0) return false;
            c.sent += static_cast<size_t>(n);
        }
        shutdown(c.fd.get(), SHUT_WR);
        c.state = Connection::kLingering;
        c.deadline = now + limits_.linger_ms;
        std::string().swap(c.out);
        return true;
    };
    auto accept_some = [&](int64_t now) {
        for (int k = 0; k < kAcceptsPerTurn; ++k) {
            NetAddress peer;
            peer.length = sizeof peer.storage;
            int fd = accept4(listener_.get(), peer.get(), &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (accept_error_is_transient(errno)) {
                    if (!short_of_descriptors)
                        console_print(0, "Status listener cannot accept now (error=%d), retrying\n", errno);
                    short_of_descriptors = true;
                    accept_paused_until = now + kAcceptRetryMs;
                }
                return;
            }
            short_of_descriptors = false;
            UniqueFd owned(fd);
            std::string key = client_address_key(peer.get());
            if (!room_for_client(key)) continue;
            if (static_cast<int>(conns.size()) >= limits_.max_connections && !evict_for_newcomer()) continue;
            auto c = std::make_unique<Connection>();
            c->fd = std::move(owned);
            c->key = std::move(key);
            c->ip = address_text(peer.get());
            c->port = static_cast<int>(peer.port());
            c->accepted = now;
            c->deadline = now + limits_.head_ms;
            conns.push_back(std::move(c));
        }
    };

    for (;;) {
        int64_t now = monotonic_ms();
        fds.clear();
        fds.push_back({wake_read_.get(), POLLIN, 0});
        const bool accepting = now >= accept_paused_until;
        fds.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
        int64_t wait = 1000;
        for (const auto& c : conns) {
            short events = c->state == Connection::kWriting ? POLLOUT : POLLIN;
            fds.push_back({c->fd.get(), events, 0});
            if (c->deadline - now < wait) wait = c->deadline - now;
        }
        if (!accepting && accept_paused_until - now < wait) wait = accept_paused_until - now;
        if (wait < 0) wait = 0;
        int ready = poll(fds.data(), fds.size(), static_cast<int>(wait));
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        now = monotonic_ms();
        // Connections first, from the back so that closing one leaves the indexes of
        // those still to visit as they were.
        for (size_t i = conns.size(); i-- > 0;) {
            Connection& c = *conns[i];
            const short rev = fds[i + 2].revents;
            bool keep = true;
            if (rev & (POLLERR | POLLNVAL))
                keep = false;
            else if (c.state == Connection::kWriting && (rev & (POLLOUT | POLLHUP)))
                keep = on_writable(c, now);
            else if (c.state != Connection::kWriting && (rev & (POLLIN | POLLHUP)))
                keep = on_readable(c, now);
            // The answer is often written at once, in the turn that read the head.
            if (keep && c.state == Connection::kWriting && c.sent == 0) keep = on_writable(c, now);
            if (keep && now >= c.deadline) keep = false;
            if (!keep) close_at(i);
        }
        if (accepting && (fds[1].revents & POLLIN)) accept_some(now);
    }
    conns.clear();
}

}  // namespace brix
