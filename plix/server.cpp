#include "plix/server.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/console.h"
#include "core/idfiles.h"
#include "core/locks.h"
#include "core/reader.h"
#include "core/server.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/term.h"
#include "platform/thread.h"
#include "plix/log_mask.h"
#include "plix/protocol.h"

namespace brix {

namespace {

constexpr size_t kInputRoom = 17000;
constexpr size_t kInputMax = 16999;
constexpr size_t kMaxTokens = 40;

void set_socket_timeout(int fd, int ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void print_tls_errors(const char* what) {
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    console_print(0, "** PLIX server: %s (%s)\n", what, e ? buf : "no detail");
    ERR_clear_error();
}

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

class Session {
public:
    Session(SSL* ssl, int fd, int sid) : ssl_(ssl), fd_(fd), sid_(sid) {}
    int run();

private:
    bool serve();
    // Handles the complete lines held; false when the session must end.
    bool handle_lines();
    bool handle_line(const std::string& line);
    void log(const std::string& text);
    void log_line(const char* fmt, const std::string& a);
    int channel() const { return verbose_ ? session_channel(sid_) : 0; }

    SSL* ssl_;
    int fd_;
    int sid_;
    int uid_ = -1;
    std::string cn_;
    bool verbose_ = false;
    int64_t start_ = 0;
    std::unique_ptr<char[]> input_{new char[kInputRoom]};
    size_t held_ = 0;
    ScriptState script_;
    UniqueFile log_;
    int last_read_ = 1;
};

void Session::log(const std::string& text) {
    if (log_) {
        std::fwrite(text.data(), 1, text.size(), log_.get());
        std::fflush(log_.get());
    }
}

bool Session::handle_line(const std::string& line) {
    if (verbose_) console_print(channel(), "%s", mask_secrets(line).c_str());
    std::vector<std::string> tokens = plix_tokens(line);
    if (tokens.empty() || tokens.size() > kMaxTokens) return false;
    int result = kPlixQueued;
    if (script_.counter == 0 && script_.skipping) {
        if (tokens[0] == "END") script_.skipping = false;
        return true;
    }
    if (!script_.skipping) {
        result = plix_run_command(script_, tokens, uid_, sid_);
        if (result == kPlixQuit) {
            script_.end_after_reply = 1;
            result = kPlixQueued;
        }
        if (script_.counter == 1) {
            script_.counter = 2;
            script_.skipping = false;
        } else if (script_.counter > 1) {
            ++script_.counter;
        }
        if (result == kPlixError) script_.skipping = true;
    }
    if (result != kPlixQueued) {
        if (script_.end_after_reply == 1 && result == kPlixSendReply) script_.end_after_reply = 2;
        if (verbose_) console_print(channel(), "\n%s", script_.reply.c_str());
        log(script_.reply);
        int n = SSL_write(ssl_, script_.reply.data(), static_cast<int>(script_.reply.size()));
        script_.reset_after_reply();
        if (n <= 0) return false;
        if (script_.end_after_reply == 2) return false;
    }
    return result != kPlixFatal;
}

bool Session::handle_lines() {
    size_t start = 0;
    for (;;) {
        char* lf = static_cast<char*>(std::memchr(input_.get() + start, '\n', held_ - start));
        if (!lf) break;
        size_t end = static_cast<size_t>(lf - input_.get()) + 1;
        std::string line(input_.get() + start, end - start);
        log(mask_secrets(line));
        start = end;
        if (!handle_line(line)) return false;
    }
    std::memmove(input_.get(), input_.get() + start, held_ - start);
    held_ -= start;
    return true;
}

bool Session::serve() {
    while (g_plix_running && held_ < kInputMax) {
        if (SSL_pending(ssl_) == 0) {
            int ready = wait_readable(fd_, 1000);
            if (ready < 0) return false;
            if (ready == 0) {
                int64_t elapsed = monotonic_ms() - start_;
                if (verbose_) {
                    char title[400];
                    std::snprintf(title, sizeof title, "Session %d Users %s time %d", sid_, cn_.c_str(),
                                  static_cast<int>(elapsed / 1000));
                    set_terminal_title(title);
                }
                if (elapsed > g_settings.server_timeout) {
                    console_print(0, "Timeout (sid=%d)\n", sid_);
                    return false;
                }
                continue;
            }
        }
        last_read_ = SSL_read(ssl_, input_.get() + held_, static_cast<int>(kInputMax - held_));
        if (last_read_ <= 0) {
            int e = SSL_get_error(ssl_, last_read_);
            // The socket's read limit passed inside a record: wait again.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            return false;
        }
        held_ += static_cast<size_t>(last_read_);
        input_[held_] = '\0';
        if (!handle_lines()) return false;
    }
    return false;
}

int Session::run() {
    std::string now = log_time_text();
    if (g_settings.plix_log) {
        char path[512];
        std::snprintf(path, sizeof path, "%splix_log_%d.txt", g_settings.trace_dir.c_str(), sid_);
        log_.reset(std::fopen(path, "w+"));
    }
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) {
        console_print(0, "No Certificate Error\n");
        return 0;
    }
    char cn[256];
    int cn_len = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    bool served = false;
    if (cn_len < 0) {
        console_print(0, "Certificate Format Error\n");
    } else {
        cn_.assign(cn, strnlen(cn, sizeof cn));
        uid_ = user_find_by_cn(cn_);
        verbose_ = g_settings.plix_verbose != 0;
        if (verbose_) {
            char title[400];
            std::snprintf(title, sizeof title, "Session %d Users %s", sid_, cn_.c_str());
            set_terminal_title(title);
        }
        start_ = monotonic_ms();
        std::string address;
        int port = 0;
        local_endpoint(fd_, &address, &port);
        const char* addr = address.c_str();
        console_print(channel(), "(%s) Client (%s:%d) CN=%s is connected (uid=%d, sid=%d)...\n", now.c_str(), addr,
                      port, cn_.c_str(), uid_, sid_);
        char line[600];
        std::snprintf(line, sizeof line, "(%s) Client (%s:%d) CN=%s is connected (uid=%d, sid=%d)\r\n", now.c_str(),
                      addr, port, cn_.c_str(), uid_, sid_);
        log(line);
        set_socket_timeout(fd_, 1000);
        served = true;
        serve();
    }
    int count = slot_release_session(sid_);
    now = log_time_text();
    console_print(0, "(%s) End of session (sid=%d), %d secure elements has been powered off\n", now.c_str(), sid_,
                  count);
    char line[200];
    std::snprintf(line, sizeof line, "(%s) End of session (sid=%d), %d secure elements has been powered off\r\n",
                  now.c_str(), sid_, count);
    log(line);
    log_.reset();
    if (served && verbose_ && g_settings.close_session_console && g_settings.close_session_delay > 0)
        sleep_ms(g_settings.close_session_delay);
    int e = SSL_get_error(ssl_, last_read_);
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) return 0;
    return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) ? 1 : 0;
}

void session_thread(SSL_CTX* ctx, int fd) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        console_print(0, "PLIX server, error creating SSL context\n");
        close(fd);
        return;
    }
    int sid;
    {
        LockGuard guard(kSessionsLock);
        sid = ++g_session_counter;
        ++g_open_sessions;
    }
    // A client that never completes its handshake must not hold the thread forever.
    set_socket_timeout(fd, g_settings.server_timeout > 0 ? g_settings.server_timeout : 1000);
    if (SSL_accept(ssl.get()) != 1) {
        console_print(0, "SSL server_thread, error accepting SSL connection (wrong certificate ...)\n");
        ERR_clear_error();
    } else {
        int open;
        {
            LockGuard guard(kSessionsLock);
            open = g_open_sessions;
        }
        console_print(0, "PLIX session #%d (sid) opened (total #sessions %d)\n", sid, open);
        if (plix_session_run(ssl.get(), sid) == 1) SSL_shutdown(ssl.get());
    }
    shutdown(fd, SHUT_WR);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    ssl.reset();
    ERR_clear_error();
    int open;
    {
        LockGuard guard(kSessionsLock);
        open = --g_open_sessions;
    }
    console_print(0, "PLIX session #%d (sid) closed (total #sessions %d)\n", sid, open);
}

}  // namespace

int plix_session_run(SSL* ssl, int sid) {
    Session session(ssl, SSL_get_fd(ssl), sid);
    return session.run();
}

int plix_password_callback(char* buf, int size, int, void*) {
    const std::string& pw = g_settings.password;
    if (size <= 0) return 0;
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
    console_print(0, "-Error with certificate at depth: %i\n", X509_STORE_CTX_get_error_depth(ctx));
    console_print(0, "  issuer   = %s\n", issuer);
    console_print(0, "  subject  = %s\n", subject);
    console_print(0, "  err %i:%s\n", err, X509_verify_cert_error_string(err));
    return 0;
}

SSL_CTX* plix_make_server_context() {
    const Settings& s = g_settings;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        print_tls_errors("cannot create the TLS context");
        return nullptr;
    }
    const char* failed = nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx, plix_password_callback);
    if (SSL_CTX_load_verify_locations(ctx, s.ca_file.c_str(), s.ca_dir.c_str()) != 1)
        failed = "cannot load ca_file/ca_dir";
    else if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        failed = "cannot load the default verify paths";
    else if (SSL_CTX_use_certificate_chain_file(ctx, s.cert_file.c_str()) != 1)
        failed = "cannot load cert_file";
    else if (SSL_CTX_use_PrivateKey_file(ctx, s.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        failed = "cannot load key_file (or its password is wrong)";
    else if (SSL_CTX_check_private_key(ctx) != 1)
        failed = "key_file does not match cert_file";
    if (!failed) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, plix_verify_callback);
        SSL_CTX_set_verify_depth(ctx, 2);
        SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_TICKET);
        if (SSL_CTX_set_cipher_list(ctx, s.cipher_list.c_str()) != 1) failed = "cipher_list has no valid cipher";
    }
    if (failed) {
        print_tls_errors(failed);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void plix_server_run() {
    std::string spec = g_settings.server_port;
    size_t colon = spec.find(':');
    std::string host = colon == std::string::npos ? spec : spec.substr(0, colon);
    unsigned port = colon == std::string::npos ? 443u : static_cast<unsigned>(std::strtoul(spec.c_str() + colon + 1, nullptr, 10)) & 0xFFFFu;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) addr.sin_addr.s_addr = htonl(INADDR_ANY);

    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        perror("Unable to create socket");
        std::exit(1);
    }
    int one = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        perror("Unable to bind");
        std::exit(1);
    }
    if (listen(listener.get(), 10) != 0) {
        perror("PLIX Server Unable to listen");
        std::exit(1);
    }
    SSL_CTX* ctx = plix_make_server_context();
    if (!ctx) {
        // Without a context nothing can be served: stop the whole server cleanly.
        g_server_running = 0;
        return;
    }
    for (;;) {
        int open;
        {
            LockGuard guard(kSessionsLock);
            open = g_open_sessions;
        }
        console_print(0, "PLIX server ready on port %s:%u (total #sessions %d)\n", host.c_str(), port, open);
        int fd = -1;
        while (g_server_running) {
            int ready = wait_readable(listener.get(), 1000);
            if (ready < 0) break;
            if (ready == 0) continue;
            fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 || (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)) break;
        }
        if (fd < 0) {
            if (g_server_running) console_print(0, "PLIX Server error, unable to accept client\n");
            break;
        }
        if (!start_thread([ctx, fd] { session_thread(ctx, fd); })) {
            console_print(0, "PLIX server, error creating SSL context\n");
            close(fd);
        }
    }
    // Sessions still running keep using the context: it lives until the process ends.
    listener.reset();
    console_print(0, "End of PLIX Server Thread\n");
    g_server_running = 0;
}

}  // namespace brix
