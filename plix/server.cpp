#include "plix/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/peer_text.h"
#include "core/access.h"
#include "core/apdu_mask.h"
#include "core/console.h"
#include "core/reader.h"
#include "core/server.h"
#include "core/server_state.h"
#include "core/session_limits.h"
#include "core/session_log.h"
#include "core/session_registry.h"
#include "core/session_scope.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/listener.h"
#include "platform/net.h"
#include "platform/socket_bio.h"
#include "platform/thread.h"
#include "plix/engine.h"
#include "plix/handshake_failure.h"
#include "plix/pki.h"

namespace brix {

namespace {

constexpr size_t kInputRoom = 17000;
constexpr size_t kInputMax = 16999;
constexpr size_t kCnRoom = 256;
constexpr int kDefaultHandshakeMs = 5000;
// A reply that makes no progress for this long is not being read.
constexpr int kSendStallMs = 1000;

// Waits for what OpenSSL asked for (after SSL_ERROR_WANT_READ/WRITE) until deadline.
// False when the time is up, the wait fails or OpenSSL asked for anything else.
bool wait_for_tls(SSL* ssl, int rc, int fd, int64_t deadline) {
    int e = SSL_get_error(ssl, rc);
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return false;
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Sets O_NONBLOCK for its lifetime, so that every wait on the client has a deadline.
class NonBlocking {
public:
    // Already non-blocking (a reply sent from within the read loop): nothing to set or
    // restore, and no system calls spent on every reply.
    explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) != 0) flags_ = -1;
        if (flags_ >= 0) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlocking() {
        if (flags_ >= 0) fcntl(fd_, F_SETFL, flags_);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    int fd_;
    int flags_;
};

// The server side of the handshake within ms in total, however slowly the client
// hands its bytes over. On failure *why tells the reason and *text says it for the
// console.
bool accept_within(SSL* ssl, int fd, int ms, HandshakeFailure* why, std::string* text) {
    NonBlocking nb(fd);
    int64_t deadline = monotonic_ms() + ms;
    for (;;) {
        int rc = SSL_accept(ssl);
        if (rc == 1) return true;
        if (!wait_for_tls(ssl, rc, fd, deadline)) {
            *why = plix_handshake_failure(ssl, rc);
            *text = plix_handshake_failure_text(ssl, rc, ms);
            return false;
        }
    }
}

// The subject's one common name as text. The user is named by it alone, so a name
// that could be read in two ways (two CN entries, an embedded NUL that a C string
// would cut) or that is too long is no name: false.
bool single_common_name(X509* cert, std::string* cn) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, at) >= 0) return false;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return false;
    bool ok =
        len > 0 && static_cast<size_t>(len) < kCnRoom && std::memchr(utf8, '\0', static_cast<size_t>(len)) == nullptr;
    if (ok) cn->assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return ok;
}

// Reads that block for ms at most: serve() counts on a read that waits, never on one
// that returns at once with nothing.
void set_blocking_reads(int fd, int ms) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

class Session {
public:
    Session(ServerState& server, SSL* ssl, int fd, int sid)
        : server_(server), settings_(server.settings), ssl_(ssl), fd_(fd), sid_(sid) {}

    // Names the user and takes the session's places; true when it is served.
    bool open();
    enum class Served { kEnded, kIdle };
    // Serves scripts until the session ends, or until it has been idle with nothing
    // held (kIdle: it can wait without a thread, and serve() goes on with it).
    Served serve();
    // Powers off what the session held and tells its end; 1 when close_notify should
    // be sent.
    int close();
    // When its lifetime ends (monotonic_ms).
    int64_t deadline() const { return start_ + settings_.server_timeout + 1; }

private:
    // Handles the complete lines held; false when the session must end.
    bool handle_lines();
    bool handle_line(const char* line, size_t length);
    // After a second without a script: what the session holds only to serve one. True
    // when nothing is held (no record or line partly received).
    bool release_while_idle();
    bool send_reply(std::string_view reply);
    bool lifetime_over();
    void log(const std::string& text);
    void log_line(const char* fmt, const std::string& a);
    int channel() const { return verbose_ ? session_channel(sid_) : 0; }

    ServerState& server_;
    const Settings& settings_;
    SSL* ssl_;
    int fd_;
    int sid_;
    int uid_ = -1;
    // The tables the session was admitted with, and its user in them.
    AccessUser user_;
    std::string cn_;
    // The CN as console and log lines show it: a peer chose every byte of it.
    std::string cn_shown_;
    bool verbose_ = false;
    // Closed at once (no certificate, or its user's limit): no end is told.
    bool refused_ = false;
    bool served_ = false;
    UserSessionPlace place_;
    int64_t start_ = 0;
    // Taken at the first script and kept while scripts come: an idle session gives it
    // back (release_while_idle).
    std::unique_ptr<char[]> input_;
    size_t held_ = 0;
    ScriptEngine engine_{server_, sid_};
    SessionLog log_;
    int last_read_ = 1;
    // The second that the last registry touch wrote.
    int64_t touched_ = -1;
};

void Session::log(const std::string& text) {
    log_.write(text);
}

bool Session::lifetime_over() {
    if (monotonic_ms() - start_ <= settings_.server_timeout) return false;
    console_print(0, "Timeout (sid=%d)\n", sid_);
    return true;
}

// The whole reply, or false: a client that takes nothing for kSendStallMs, or keeps
// the reply going past the session's lifetime, is not waited for.
bool Session::send_reply(std::string_view reply) {
    // Sends never wait (the session's BIO), so that every wait below has its limit.
    int64_t end_of_life = start_ + settings_.server_timeout;
    for (;;) {
        int n = SSL_write(ssl_, reply.data(), static_cast<int>(reply.size()));
        if (n > 0) return true;
        int64_t stall = monotonic_ms() + kSendStallMs;
        if (!wait_for_tls(ssl_, n, fd_, stall < end_of_life ? stall : end_of_life)) return false;
    }
}

bool Session::handle_line(const char* line, size_t length) {
    if (verbose_)
        console_print(channel(), "%s", escape_controls_keep_lines(mask_secrets(std::string(line, length))).c_str());
    const LineAction action = engine_.feed(line, length, user_);
    if (action == LineAction::kWait) return true;
    if (action == LineAction::kClose) return false;
    const std::string_view reply = engine_.reply();
    // A reply repeats what the client sent (ECHO, SEN): shown, never obeyed.
    if (verbose_) console_print(channel(), "\n%s", escape_controls_keep_lines(std::string(reply)).c_str());
    if (log_.is_open()) log(escape_controls_keep_lines(std::string(reply)));
    bool sent = send_reply(reply);
    engine_.reply_sent();
    return sent && action == LineAction::kSend;
}

bool Session::handle_lines() {
    size_t start = 0;
    for (;;) {
        char* lf = static_cast<char*>(std::memchr(input_.get() + start, '\n', held_ - start));
        if (!lf) break;
        size_t end = static_cast<size_t>(lf - input_.get()) + 1;
        const char* line = input_.get() + start;
        const size_t length = end - start;
        if (log_.is_open()) log(escape_controls_keep_lines(mask_secrets(std::string(line, length))));
        start = end;
        if (!handle_line(line, length)) return false;
    }
    std::memmove(input_.get(), input_.get() + start, held_ - start);
    held_ -= start;
    return true;
}

// Taking these again at every record would cost every script a few thousand
// instructions; a session that waits for a second does without them.
bool Session::release_while_idle() {
    // The TLS record buffers, unless a record is half read or written.
    const bool buffers_freed = SSL_free_buffers(ssl_) == 1;
    if (held_ == 0) input_.reset();
    engine_.release_room();
    // The stack pages that the handshake and the last script used.
    release_unused_stack();
    return buffers_freed && held_ == 0;
}

Session::Served Session::serve() {
    // Back from a wait without its thread, which its lifetime may have ended.
    if (lifetime_over()) return Served::kEnded;
    // Reads block, for a second at most (the socket's receive limit), and no read
    // starts a second after its SSL_read began, so that a record trickled in byte by
    // byte cannot hold the session inside one SSL_read: the session looks at its
    // lifetime, the server's stop and its idleness at least once a second. Writes never
    // wait (socket_bio_new_reading_blocked): send_reply bounds them.
    BIO* const bio = SSL_get_rbio(ssl_);
    while (server_.run.plix_running() && held_ < kInputMax) {
        if (!input_) input_.reset(new (std::nothrow) char[kInputRoom]);
        if (!input_) return Served::kEnded;
        socket_bio_reads_until(bio, monotonic_ms() + 1000);
        last_read_ = SSL_read(ssl_, input_.get() + held_, static_cast<int>(kInputMax - held_));
        if (last_read_ <= 0) {
            const int e = SSL_get_error(ssl_, last_read_);
            if (e == SSL_ERROR_WANT_WRITE) {
                if (!wait_for_tls(ssl_, last_read_, fd_, monotonic_ms() + kSendStallMs) || lifetime_over())
                    return Served::kEnded;
                continue;
            }
            if (e != SSL_ERROR_WANT_READ) return Served::kEnded;
            // A second without a whole record.
            const bool nothing_held = release_while_idle();
            if (verbose_) {
                const int64_t elapsed = monotonic_ms() - start_;
                char title[400];
                std::snprintf(title, sizeof title, "Session %d Users %s time %d", sid_, cn_shown_.c_str(),
                              static_cast<int>(elapsed / 1000));
                console_session_title(channel(), title);
            }
            if (lifetime_over()) return Served::kEnded;
            // A verbose session's title tells its time every second: it keeps its thread.
            if (nothing_held && !verbose_) return Served::kIdle;
            continue;
        }
        // The registry keeps the second of the last bytes: a read within the second
        // already written would write it again, under the registry's lock.
        const auto now = static_cast<int64_t>(std::time(nullptr));
        if (now != touched_) {
            server_.registry.touch(sid_, now);
            touched_ = now;
        }
        held_ += static_cast<size_t>(last_read_);
        input_[held_] = '\0';
        if (!handle_lines()) return Served::kEnded;
        // A client that keeps talking is never idle for a second: its lifetime is
        // checked after every read too.
        if (lifetime_over()) return Served::kEnded;
    }
    return Served::kEnded;
}

bool Session::open() {
    const std::string now = log_time_text();
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) {
        console_print(0, "No Certificate Error\n");
        refused_ = true;
        return false;
    }
    bool named = single_common_name(cert, &cn_);
    X509_free(cert);
    if (!named) {
        console_print(0, "Certificate Format Error\n");
    } else {
        cn_shown_ = escape_controls(cn_);
        user_ = AccessUser::admit(cn_);
        uid_ = user_.uid();
        server_.registry.set_user(sid_, cn_);
        int open = 0;
        if (!place_.take(server_.sessions, settings_, cn_, uid_ >= 0, &open)) {
            console_print(
                0,
                "PLIX session #%d (sid) closed at once: CN=%s (uid=%d) has %d sessions open, the limit of "
                "%s\n",
                sid_, cn_shown_.c_str(), uid_, open,
                session_refusal_name(uid_ < 0 ? SessionRefusal::kUnknownUserLimit : SessionRefusal::kUserLimit));
            refused_ = true;
            return false;
        }
        // Only a session that is served leaves a log. A CN that users.txt does not list
        // may be anyone's: its log gets the smaller bound.
        const int log_number = uid_ < 0
                                   ? log_.open(server_, "plix_log", sid_, settings_.trace_max_bytes_unknown_user,
                                               "trace_max_bytes_unknown_user")
                                   : log_.open(server_, "plix_log", sid_, settings_.trace_max_bytes, "trace_max_bytes");
        // A log that had to take another number than the sid's says which.
        char log_note[32] = "";
        if (log_number > 0 && log_number != sid_) std::snprintf(log_note, sizeof log_note, ", log=%d", log_number);
        verbose_ = settings_.plix_verbose != 0;
        if (verbose_) {
            char title[400];
            std::snprintf(title, sizeof title, "Session %d Users %s", sid_, cn_shown_.c_str());
            console_session_open(channel(), title);
        }
        start_ = monotonic_ms();
        const std::string connected = SessionConnectLine(now, fd_).text(
            "CN=" + cn_shown_ + " ", "uid=" + std::to_string(uid_) + ", sid=" + std::to_string(sid_) + log_note);
        console_print(channel(), "%s...\n", connected.c_str());
        log(connected + "\r\n");
        set_blocking_reads(fd_, 1000);
        served_ = true;
    }
    return served_;
}

int Session::close() {
    if (refused_) return 0;
    const bool served = served_;
    int count = slot_release_session(server_, sid_);
    const std::string now = log_time_text();
    const std::string ended = session_end_text(now, sid_, count);
    console_print(0, "%s\n", ended.c_str());
    log(ended + "\r\n");
    log_.close();
    if (served && verbose_ && settings_.close_session_console && settings_.close_session_delay > 0)
        sleep_ms(settings_.close_session_delay);
    if (served && verbose_) console_session_end(channel());
    place_.release();
    int e = SSL_get_error(ssl_, last_read_);
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) return 0;
    return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) ? 1 : 0;
}

// What every accepted connection does at its end, whether it was served or not.
void end_connection(int fd, std::unique_ptr<SSL, SslFree> ssl, std::unique_ptr<SessionScope> scope) {
    shutdown(fd, SHUT_WR);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    ssl.reset();
    ERR_clear_error();
    scope->unlist();
    const int open = scope->close();
    console_print(0, "PLIX session #%d (sid) closed (total #sessions %d)\n", scope->sid(), open);
}

// A session whose handshake is done, from then to its end, on whichever thread serves
// it: while idle it waits without one (the server's idle_waits), so that an idle session
// holds no stack, no heap caches and no TLS library thread state.
class LiveSession final : public IdleWaits::Waiter {
public:
    LiveSession(ServerState& server, std::unique_ptr<SSL, SslFree> ssl, int fd, std::unique_ptr<SessionScope> scope)
        : server_(server),
          ssl_(std::move(ssl)),
          fd_(fd),
          scope_(std::move(scope)),
          session_(server, ssl_.get(), fd, scope_->sid()) {}
    // One that the server let go of while it waited (its state ends before the
    // process): it ends as any other.
    ~LiveSession() override {
        if (scope_) end();
    }
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    static void start(std::unique_ptr<LiveSession> live) {
        console_print(0, "PLIX session #%d (sid) opened (total #sessions %d)\n", live->scope_->sid(),
                      live->scope_->open_count());
        if (live->session_.open())
            go_on(std::move(live));
        else
            live->end();
    }

    bool still_waiting() const override { return server_.run.plix_running(); }

    void resume(std::unique_ptr<IdleWaits::Waiter> self) override {
        go_on(std::unique_ptr<LiveSession>(static_cast<LiveSession*>(self.release())));
    }

private:
    static void go_on(std::unique_ptr<LiveSession> live) {
        while (live->session_.serve() == Session::Served::kIdle) {
            const int fd = live->fd_;
            const int64_t deadline = live->session_.deadline();
            std::unique_ptr<IdleWaits::Waiter> back = live->server_.idle_waits.park(fd, deadline, std::move(live));
            // Taken: the session is no longer this thread's to touch.
            if (!back) return;
            live.reset(static_cast<LiveSession*>(back.release()));
        }
        live->end();
    }

    void end() {
        if (session_.close() == 1) SSL_shutdown(ssl_.get());
        end_connection(fd_, std::move(ssl_), std::move(scope_));
    }

    ServerState& server_;
    std::unique_ptr<SSL, SslFree> ssl_;
    int fd_;
    std::unique_ptr<SessionScope> scope_;
    Session session_;
};

// A connection accepted from a client address, in its handshake: it holds one of the
// handshake places (max_handshakes) and one of its address's (max_handshakes_per_address)
// until the handshake ends, however it ends.
struct Handshaking {
    int fd = -1;
    NetAddress peer;
    AddressPlace place;
    // The sessions that count it among the handshakes in progress, once counted.
    SessionCounts* counted = nullptr;

    Handshaking() = default;
    Handshaking(const Handshaking&) = delete;
    Handshaking& operator=(const Handshaking&) = delete;
    ~Handshaking() { end(); }
    void end() {
        place.release();
        if (counted) counted->handshake_ended();
        counted = nullptr;
    }
};

void session_thread(ServerState& server, SSL_CTX* ctx, Handshaking& h) {
    const int fd = h.fd;
    // The certificate published now: a reload may have renewed it since the start.
    SSL_CTX* now = pki_server_context_now();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(now ? now : ctx));
    SSL_CTX_free(now);
    // The socket BIO's answers to OpenSSL's questions at every record cost a few hundred
    // instructions per script more than this one's.
    BIO* bio = ssl ? socket_bio_new_reading_blocked(fd) : nullptr;
    if (bio) SSL_set_bio(ssl.get(), bio, bio);
    if (!bio || !pki_client_store_attach(ssl.get())) {
        console_print(0, "PLIX server, error creating SSL context\n");
        h.end();
        close(fd);
        return;
    }
    auto scope = std::make_unique<SessionScope>(server.sessions, server.registry, Service::kPlix);
    scope->list(fd);
    // A client that never completes its handshake must not hold the thread for long.
    // A limit below 1 ms would refuse every client: such a setting means the default.
    const int32_t timeout = server.settings.handshake_timeout;
    int limit = timeout > 0 ? timeout : kDefaultHandshakeMs;
    HandshakeFailure why = HandshakeFailure::kOther;
    std::string why_text;
    bool accepted = accept_within(ssl.get(), fd, limit, &why, &why_text);
    h.end();
    if (accepted) {
        // The session continues on a fresh thread: this one ends, and with it what the
        // handshake left in its thread caches (the C library's freed blocks, the TLS
        // library's random generators), which an idle session would hold for good.
        LiveSession* live = new LiveSession(server, std::move(ssl), fd, std::move(scope));
        auto go_on = [live] { LiveSession::start(std::unique_ptr<LiveSession>(live)); };
        if (!start_thread(go_on)) go_on();
        return;
    }
    server.registry.handshake_failed(Service::kPlix, why);
    // The address taken at accept: a client that has gone has no peer address left.
    console_print(0, "SSL server_thread, error accepting SSL connection (%s) from %s:%u\n", why_text.c_str(),
                  address_text(h.peer.get()).c_str(), h.peer.port());
    ERR_clear_error();
    end_connection(fd, std::move(ssl), std::move(scope));
}

// Refusals told on the console at most once per this long: a client that connects in
// a loop must not flood it.
constexpr int kRefusalToldEveryMs = 1000;

// Takes the handshake places of a connection just accepted; one whose address already
// has its limit in handshakes is closed at once. Only the accept loop calls it.
bool admit_handshake(ServerState& server, Handshaking* h) {
    static int64_t last_told = 0;
    static int untold = 0;
    int open = 0;
    if (h->place.take(server.sessions, server.settings, AddressPlace::kHandshake, client_address_key(h->peer.get()),
                      &open)) {
        server.sessions.handshake_begun();
        h->counted = &server.sessions;
        return true;
    }
    close(h->fd);
    const int64_t now = monotonic_ms();
    if (last_told != 0 && now - last_told < kRefusalToldEveryMs) {
        ++untold;
        return false;
    }
    console_print(0,
                  "PLIX connection from %s closed at once: %d connections in their handshake from that address, the "
                  "limit of max_handshakes_per_address (%d more refused since the last such line)\n",
                  address_text(h->peer.get()).c_str(), open, untold);
    last_told = now;
    untold = 0;
    return false;
}

}  // namespace

int plix_password_callback(char* buf, int size, int, void* userdata) {
    if (size <= 0 || !userdata) return 0;
    const std::string& pw = static_cast<const Settings*>(userdata)->password;
    size_t n = pw.size() < static_cast<size_t>(size) ? pw.size() : static_cast<size_t>(size);
    std::memcpy(buf, pw.data(), n);
    return static_cast<int>(n);
}

int plix_verify_callback(int ok, X509_STORE_CTX* ctx) {
    if (ok) return ok;
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    char issuer[256] = "", subject[256] = "";
    if (cert) {
        X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    }
    int err = X509_STORE_CTX_get_error(ctx);
    // The client it came from: an operator must be able to tell who was refused.
    std::string client;
    int client_port = 0;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl) peer_endpoint(SSL_get_fd(ssl), &client, &client_port);
    console_print(0, "-Error with certificate at depth: %i (client %s:%d)\n", X509_STORE_CTX_get_error_depth(ctx),
                  client.c_str(), client_port);
    console_print(0, "  issuer   = %s\n", issuer);
    console_print(0, "  subject  = %s\n", subject);
    console_print(0, "  err %i:%s\n", err, X509_verify_cert_error_string(err));
    return 0;
}

void plix_server_run(ServerState& server) {
    const Settings& settings = server.settings;
    const std::string& spec = settings.server_port;
    NetAddress addr;
    unsigned port = 0;
    std::string why;
    if (parse_listen_address(spec, kDefaultPlixPort, &addr, &port, &why) != 0) {
        std::fprintf(stderr, "Unable to bind: server_port %s: %s\n", spec.c_str(), why.c_str());
        server_exit_now(1);
    }
    const std::string host = listen_host_text(spec);

    // Bursts of clients wait in the backlog while the handshake places are taken.
    ListenStep failed = ListenStep::none;
    UniqueFd socket = listen_tcp(addr, SOMAXCONN, settings.ipv6_dual_stack != 0, &failed);
    if (!socket.valid()) {
        const char* what = failed == ListenStep::socket   ? "Unable to create socket"
                           : failed == ListenStep::listen ? "PLIX Server Unable to listen"
                                                          : "Unable to bind";
        std::fprintf(stderr, "%s: server_port %s: %s\n", what, spec.c_str(), std::strerror(errno));
        server_exit_now(1);
    }
    Listener listener;
    if (!listener.open(std::move(socket))) {
        std::fprintf(stderr, "Unable to create socket: server_port %s: %s\n", spec.c_str(), std::strerror(errno));
        server_exit_now(1);
    }
    // A stop or a drain wakes the accept below.
    listener.wake_on_stop();
    X509_STORE* clients = pki_client_store_load(settings, &why);
    SSL_CTX* ctx = clients ? plix_make_server_context(settings, clients, &why) : nullptr;
    if (!ctx) {
        // Nothing can be served: stop with a failure status so that a supervisor
        // restarts the server once the files are mended.
        X509_STORE_free(clients);
        std::fprintf(stderr, "** PLIX server: %s\n", why.c_str());
        std::fprintf(stderr, "PLIX server: no TLS context, the server stops\n");
        server.run.request_stop_failed(1);
        return;
    }
    pki_client_store_publish(clients);
    pki_server_context_publish(ctx);
    pki_dates_note(pki_dates_read(settings));
    // Without it idle sessions keep their threads: the service runs all the same.
    server.idle_waits.start();
    server.run.listener_ready();
    const int max_handshakes = settings.max_handshakes < 1 ? 1 : settings.max_handshakes;
    server.logs.start(settings);
    for (;;) {
        const int open = server.sessions.open_count();
        console_print(0, "PLIX server ready on port %s:%u (total #sessions %d)\n", host.c_str(), port, open);
        auto h = std::make_shared<Handshaking>();
        int& fd = h->fd;
        listener.tell_next_pause();
        auto tell_pause = [](int error, bool first) {
            if (first) console_print(0, "PLIX server: cannot accept now (error=%d), retrying\n", error);
            return true;
        };
        // The wait's time limit lets a stop that only clears the running flag be seen too.
        while (server.run.running() && !server.run.draining()) {
            // Past the cap, newcomers wait in the listen backlog until a handshake ends,
            // so that silent connections cannot hold every thread and descriptor.
            if (server.sessions.handshakes() >= max_handshakes) {
                sleep_ms(10);
                continue;
            }
            int error = 0;
            const Listener::Event event = listener.accept(1000, &fd, &h->peer, tell_pause, &error);
            if (event == Listener::Event::kTimedOut) continue;
            if (event != Listener::Event::kConnection) break;
            if (admit_handshake(server, h.get())) break;
            fd = -1;
        }
        if (fd < 0) {
            if (server.run.running() && !server.run.draining())
                console_print(0, "PLIX Server error, unable to accept client\n");
            break;
        }
        if (!start_thread([&server, ctx, h] { session_thread(server, ctx, *h); })) {
            h->end();
            console_print(0, "PLIX server, error creating SSL context\n");
            close(fd);
        }
    }
    // Sessions still running keep using the context: it lives until the process ends.
    listener.close();
    console_print(0, "End of PLIX Server Thread\n");
    // A drain closes the listener and lets the server run on with its sessions.
    if (!server.run.draining()) server.run.clear_running();
}

}  // namespace brix
