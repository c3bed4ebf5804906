#include "plixclient/client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/hex.h"
#include "common/plix_wire.h"
#include "platform/socket_bio.h"

namespace brix {

namespace {

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

int password_callback(char* buf, int size, int, void* userdata) {
    const char* password = static_cast<const char*>(userdata);
    if (!password || size <= 0) return 0;
    size_t n = strnlen(password, static_cast<size_t>(size));
    std::memcpy(buf, password, n);
    return static_cast<int>(n);
}

// The address that `text` writes, in the family of `addr` (4 or 16 bytes); false when
// it is none or of the other family.
bool same_address(const char* text, const unsigned char* addr, size_t addr_len) {
    unsigned char other[16];
    int family = addr_len == 4 ? AF_INET : AF_INET6;
    return inet_pton(family, text, other) == 1 && std::memcmp(other, addr, addr_len) == 0;
}

bool has_ip_entry(X509* cert) {
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return false;
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        found = sk_GENERAL_NAME_value(names, i)->type == GEN_IPADD;
    }
    GENERAL_NAMES_free(names);
    return found;
}

// A common name of the subject that writes the address.
bool common_name_is(X509* cert, const unsigned char* addr, size_t addr_len) {
    X509_NAME* subject = X509_get_subject_name(cert);
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        if (n < 0) continue;
        std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(utf8, [](unsigned char* p) { OPENSSL_free(p); });
        char text[64];
        // An address is short and holds no zero byte; anything else names no address.
        if (static_cast<size_t>(n) >= sizeof text || std::memchr(utf8, 0, static_cast<size_t>(n))) continue;
        std::memcpy(text, utf8, static_cast<size_t>(n));
        text[n] = '\0';
        if (same_address(text, addr, addr_len)) return true;
    }
    return false;
}

// X509_V_OK when the server certificate names the host, else the mismatch. As common
// TLS clients do: an address is looked for among the IP address entries, a name among
// the DNS name entries, and the common name counts only when the certificate has no
// entry of that kind. IP-address readers are written as addresses and their servers'
// certificates often name them in the common name alone.
int check_host(X509* cert, const char* host) {
    unsigned char addr[16];
    size_t addr_len = 0;
    if (inet_pton(AF_INET, host, addr) == 1) {
        addr_len = 4;
    } else if (inet_pton(AF_INET6, host, addr) == 1) {
        addr_len = 16;
    }
    if (addr_len == 0) {
        return X509_check_host(cert, host, std::strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1
                   ? X509_V_OK
                   : X509_V_ERR_HOSTNAME_MISMATCH;
    }
    if (X509_check_ip(cert, addr, addr_len, 0) == 1) return X509_V_OK;
    if (!has_ip_entry(cert) && common_name_is(cert, addr, addr_len)) return X509_V_OK;
    return X509_V_ERR_IP_ADDRESS_MISMATCH;
}

// The library's verdict on the chain stands; the server certificate itself must also
// name the host of the connection (kept in the SSL object's application data).
int verify_callback(int ok, X509_STORE_CTX* store) {
    if (!ok || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const char* host = ssl ? static_cast<const char*>(SSL_get_app_data(ssl)) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    int verdict = host && cert ? check_host(cert, host) : X509_V_ERR_UNSPECIFIED;
    if (verdict == X509_V_OK) return 1;
    X509_STORE_CTX_set_error(store, verdict);
    return 0;
}

// A TLS 1.2 client context with the credentials, or the step that failed.
PlixOpenResult make_context(const PlixCredentials& c, CtxPtr* out) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
        return PlixOpenResult::kContext;
    SSL_CTX_set_default_passwd_cb(ctx.get(), password_callback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), const_cast<char*>(c.password ? c.password : ""));
    // The server is authenticated by the CA it was given alone: OpenSSL's default paths
    // (the system roots, $SSL_CERT_FILE, $SSL_CERT_DIR) would let any CA there vouch
    // for the host and receive the scripts, PINs included.
    if (SSL_CTX_load_verify_locations(ctx.get(), c.ca_file, c.ca_dir) != 1) return PlixOpenResult::kCaFile;
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), c.cert_file) != 1) return PlixOpenResult::kCertificate;
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), c.key_file, SSL_FILETYPE_PEM) != 1) return PlixOpenResult::kPrivateKey;
    if (SSL_CTX_check_private_key(ctx.get()) != 1) return PlixOpenResult::kKeyCheck;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, verify_callback);
    if (c.verify_depth >= 0) SSL_CTX_set_verify_depth(ctx.get(), c.verify_depth);
    SSL_CTX_set_options(ctx.get(), SSL_OP_ALL | SSL_OP_NO_TICKET);
    // A record is read with one system call, not one for its header and one for the
    // rest; read_reply looks at what the library holds before it waits.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    if (SSL_CTX_set_cipher_list(ctx.get(), c.cipher_list) != 1) return PlixOpenResult::kCipherList;
    *out = std::move(ctx);
    return PlixOpenResult::kOk;
}

// The host of "host:port" ("[v6]:port" too) into out; false when there is none or it
// does not fit.
bool host_of(const char* host_port, char* out, size_t room) {
    const char* colon = std::strrchr(host_port, ':');
    if (!colon) return false;
    const char* begin = host_port;
    const char* end = colon;
    if (*begin == '[' && end > begin && end[-1] == ']') {
        ++begin;
        --end;
    }
    size_t n = static_cast<size_t>(end - begin);
    if (n == 0 || n >= room) return false;
    std::memcpy(out, begin, n);
    out[n] = '\0';
    return true;
}

// A point in time after which a call on the peer gives up.
// The clock starts at the first question: a call that never waits (most writes)
// reads no clock, and the microseconds of work before a first wait are nothing next
// to a limit of milliseconds.
class Deadline {
public:
    explicit Deadline(int ms) : ms_(ms) {}
    // Milliseconds left, 0 once passed.
    int left_ms() const {
        const auto now = std::chrono::steady_clock::now();
        if (!started_) {
            end_ = now + std::chrono::milliseconds(ms_);
            started_ = true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now);
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

private:
    int ms_;
    mutable bool started_ = false;
    mutable std::chrono::steady_clock::time_point end_;
};

// Waits until fd is ready for events; false when the deadline passed first or poll
// failed.
bool wait_fd(int fd, short events, const Deadline& deadline) {
    for (;;) {
        int left = deadline.left_ms();
        if (left == 0) return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, left);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

enum class Io { kDone, kFailed, kTimedOut };

// Runs one TLS call on the non-blocking socket until it completes, fails or the
// deadline passes. op returns what SSL_connect, SSL_read or SSL_write return; *result
// gets its last value. A failure's text from the TLS library goes to *reason when
// asked for (nullptr when it gave none); the error queue is left empty.
template <typename Op>
Io tls_call(SSL* ssl, int fd, const Deadline& deadline, int* result, Op op, const char** reason = nullptr) {
    for (;;) {
        int n = op();
        *result = n;
        if (n > 0) return Io::kDone;
        short events;
        switch (SSL_get_error(ssl, n)) {
            case SSL_ERROR_WANT_READ:
                events = POLLIN;
                break;
            case SSL_ERROR_WANT_WRITE:
                events = POLLOUT;
                break;
            default:
                if (reason) *reason = ERR_reason_error_string(ERR_peek_last_error());
                ERR_clear_error();
                return Io::kFailed;
        }
        if (!wait_fd(fd, events, deadline)) return Io::kTimedOut;
    }
}

// The detail of a failed TCP connect, from the system error that the TLS library
// queued (the queue is emptied). fd < 0: the connection never got a socket, so the
// host had no address.
PlixFailure tcp_failure(int fd, int* sys_error) {
    int sys = 0;
    while (unsigned long e = ERR_get_error()) {
        if (ERR_GET_LIB(e) == ERR_LIB_SYS) sys = ERR_GET_REASON(e);
    }
    *sys_error = 0;
    switch (sys) {
        case ECONNREFUSED:
            return PlixFailure::kRefused;
        case ETIMEDOUT:
            return PlixFailure::kTimedOut;
        case EHOSTUNREACH:
        case ENETUNREACH:
            return PlixFailure::kUnreachable;
        case 0:
            if (fd < 0) return PlixFailure::kLookup;
            break;
        default:
            break;
    }
    *sys_error = sys;
    return PlixFailure::kTcp;
}

bool is_separator(char c) {
    return c == ' ' || c == '\r' || c == '\n';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether the first word of [p, end) is exactly `word`; the rest of the line is not
// looked at.
template <size_t N>
bool first_word_is(const char* p, const char* end, const char (&word)[N]) {
    constexpr size_t len = N - 1;
    while (p < end && is_separator(*p)) ++p;
    const size_t n = static_cast<size_t>(end - p);
    return n >= len && std::memcmp(p, word, len) == 0 && (n == len || is_separator(p[len]));
}

}  // namespace

// The reply of one script, fed line by line.
class ReplyReader {
public:
    enum Step { kMore, kDone, kFailed };

    ReplyReader(char* data, size_t room, PlixAnswer* error) : data_(data), room_(room), error_(error) {}
    // The text shown in *view instead of copied: it stays in the receive buffer.
    ReplyReader(std::string_view* view, size_t room, PlixAnswer* error)
        : data_(nullptr), view_(view), room_(room), error_(error) {}
    int result() const { return length_; }

    // One line without its line feed.
    Step line(const char* p, const char* end) {
        switch (state_) {
            case kExpectBegin:
                if (!first_word_is(p, end, "BEGIN")) return kFailed;
                state_ = kExpectStatus;
                return kMore;
            case kExpectStatus: {
                PlixReplyLine r;
                if (!plix_parse_reply_line(std::string_view(p, static_cast<size_t>(end - p)), PlixLineCheck::kTolerant,
                                           &r))
                    return kFailed;
                return status_line(r);
            }
            case kExpectEnd:
                return first_word_is(p, end, "END") ? kDone : kFailed;
        }
        return kFailed;
    }

    // The reply of almost every one-command script, "BEGIN \r\n+006 001 9000\r\nEND\r\n",
    // complete at the front of [buf, buf + held) and not a line of it read yet: taken
    // in one pass, with the result that reading it line by line gives. False for any
    // other shape, a reply not complete yet or a reader that only wants the status,
    // which are left to line(); nothing has been taken then.
    bool whole_reply(const char* buf, size_t held) {
        if (state_ != kExpectBegin || (!data_ && !view_)) return false;
        const char* p = buf;
        const char* const end = buf + held;
        // "BEGIN" as the first word; the rest of its line is not looked at.
        if (held < 6 || std::memcmp(p, "BEGIN", 5) != 0 || !is_separator(p[5])) return false;
        const void* lf = std::memchr(p + 5, '\n', held - 5);
        if (!lf) return false;
        p = static_cast<const char*>(lf);
        // "+ddd 001 " and the text up to its CR, which must end the line.
        if (end - p < 10 || p[1] != '+' || !is_digit(p[2]) || !is_digit(p[3]) || !is_digit(p[4]) ||
            std::memcmp(p + 5, " 001 ", 5) != 0)
            return false;
        const char* const text = p + 10;
        p = text;
        while (p < end && *p != '\r' && *p != '\n') ++p;
        const size_t size = static_cast<size_t>(p - text);
        if (size == 0 || size >= room_ || end - p < 7 || std::memcmp(p, "\r\nEND", 5) != 0 || !is_separator(p[5]))
            return false;
        // The END line must be complete, as line() sees only whole lines.
        p += 5;
        while (p < end && *p != '\n') ++p;
        if (p == end) return false;
        if (view_) {
            *view_ = std::string_view(text, size);
        } else {
            std::memcpy(data_, text, size);
            data_[size] = '\0';
        }
        length_ = static_cast<int>(size);
        state_ = kExpectEnd;
        return true;
    }

private:
    enum State { kExpectBegin, kExpectStatus, kExpectEnd };

    Step status_line(const PlixReplyLine& r) {
        if (r.sign == '-') {
            keep_error(r);
            return kFailed;
        }
        if (!data_ && !view_) {
            state_ = kExpectEnd;
            return kMore;
        }
        if (r.text.empty()) return kFailed;
        if (r.number != 1) return kMore;
        if (r.text.size() >= room_) return kFailed;
        if (view_) {
            *view_ = r.text;
        } else {
            std::memcpy(data_, r.text.data(), r.text.size());
            data_[r.text.size()] = '\0';
        }
        length_ = static_cast<int>(r.text.size());
        state_ = kExpectEnd;
        return kMore;
    }

    // An error line for the caller: its code ("-908" gives -908) and the line as the
    // server wrote it, cut to the room kept for it. A line whose code is not three
    // digits is kept with the code 0.
    void keep_error(const PlixReplyLine& r) {
        if (!error_) return;
        error_->code = -r.code;
        size_t n = r.whole.size();
        if (n >= sizeof error_->text) n = sizeof error_->text - 1;
        std::memcpy(error_->text, r.whole.data(), n);
        error_->text[n] = '\0';
    }

    State state_ = kExpectBegin;
    char* data_;
    std::string_view* view_ = nullptr;
    size_t room_;
    PlixAnswer* error_;
    int length_ = 0;
};

namespace {

// Steps the reader through the complete lines of buf from *start up to held; *start
// moves past each line used. kMore when the complete lines are used up.
ReplyReader::Step read_lines(ReplyReader& reader, const char* buf, size_t held, size_t* start, int* lines) {
    while (const void* lf = std::memchr(buf + *start, '\n', held - *start)) {
        const char* line_end = static_cast<const char*>(lf);
        if (++*lines > kPlixReplyMaxLines) return ReplyReader::kFailed;
        ReplyReader::Step step = reader.line(buf + *start, line_end);
        if (step != ReplyReader::kMore) return step;
        *start = static_cast<size_t>(line_end - buf) + 1;
    }
    return ReplyReader::kMore;
}

}  // namespace

bool plix_is_credential_failure(PlixOpenResult r) {
    switch (r) {
        case PlixOpenResult::kContext:
        case PlixOpenResult::kCaFile:
        case PlixOpenResult::kCertificate:
        case PlixOpenResult::kPrivateKey:
        case PlixOpenResult::kKeyCheck:
        case PlixOpenResult::kCipherList:
            return true;
        default:
            return false;
    }
}

PlixOpenResult PlixConnection::open(const char* host_port, const PlixCredentials& credentials, int timeout_ms,
                                    const char* server_name) {
    if (is_open()) return PlixOpenResult::kAlreadyOpen;
    failure_ = PlixFailure::kNone;
    sys_error_ = 0;
    verify_error_ = 0;
    tls_reason_ = nullptr;
    const int limit = timeout_ms > 0 ? timeout_ms : kPlixDefaultTimeoutMs;
    ERR_clear_error();
    CtxPtr ctx;
    PlixOpenResult r = make_context(credentials, &ctx);
    if (r != PlixOpenResult::kOk) {
        ERR_clear_error();
        return r;
    }
    if (!host_port || !host_of(host_port, host_, sizeof host_)) return PlixOpenResult::kAddress;
    if (server_name) {
        size_t n = std::strlen(server_name);
        if (n == 0 || n >= sizeof host_) return PlixOpenResult::kAddress;
        std::memcpy(host_, server_name, n + 1);
    }

    BioPtr bio(BIO_new_connect(host_port));
    if (!bio) return PlixOpenResult::kConnectionObject;
    // Non-blocking from the start: a peer that never completes the TCP handshake, the
    // TLS handshake or a reply must not hold the caller (and the slot lock it holds).
    BIO_set_nbio(bio.get(), 1);
    Deadline connect_deadline(limit);
    for (;;) {
        if (BIO_do_connect(bio.get()) > 0) break;
        int fd = static_cast<int>(BIO_get_fd(bio.get(), nullptr));
        if (!BIO_should_retry(bio.get()) || fd < 0) {
            failure_ = tcp_failure(fd, &sys_error_);
            return PlixOpenResult::kTcpConnect;
        }
        if (!wait_fd(fd, POLLOUT, connect_deadline)) {
            failure_ = connect_deadline.left_ms() == 0 ? PlixFailure::kTimedOut : tcp_failure(fd, &sys_error_);
            ERR_clear_error();
            return PlixOpenResult::kTcpConnect;
        }
    }
    int fd = static_cast<int>(BIO_get_fd(bio.get(), nullptr));
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl || fd < 0 || SSL_set_app_data(ssl.get(), host_) != 1) return PlixOpenResult::kTlsObject;
    // The library also runs inside programs that never heard of SIGPIPE: a write to a
    // server that went away must fail, not end the program. The TLS library writes
    // through a socket BIO that sends with MSG_NOSIGNAL; the socket stays the connect
    // BIO's, which reads and closes it. No signal is raised, so none is blocked around
    // the calls, and one that the program has pending is left to it.
    BioPtr writer(fd >= 0 ? socket_bio_new(fd) : nullptr);
    if (!writer) return PlixOpenResult::kTlsObject;
    // From here the TLS object owns both: it reads through the connection object and
    // writes through the other.
    SSL_set_bio(ssl.get(), bio.get(), writer.get());
    bio.release();
    writer.release();
    int n = 0;
    auto handshake = [&] { return SSL_connect(ssl.get()); };
    Io io = tls_call(ssl.get(), fd, Deadline(limit), &n, handshake, &tls_reason_);
    if (io != Io::kDone) {
        ERR_clear_error();
        long verdict = SSL_get_verify_result(ssl.get());
        if (io == Io::kTimedOut) {
            failure_ = PlixFailure::kTimedOut;
        } else if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            failure_ = PlixFailure::kHostName;
        } else if (verdict != X509_V_OK) {
            failure_ = PlixFailure::kCertificate;
        } else {
            failure_ = PlixFailure::kTls;
        }
        if (failure_ == PlixFailure::kHostName || failure_ == PlixFailure::kCertificate) verify_error_ = verdict;
        if (failure_ != PlixFailure::kTls) tls_reason_ = nullptr;
        return PlixOpenResult::kHandshake;
    }
    ctx_ = ctx.release();
    ssl_ = ssl.release();
    fd_ = fd;
    timeout_ms_ = limit;
    return PlixOpenResult::kOk;
}

bool PlixConnection::send(const char* data, size_t len) {
    if (!ssl_) return false;
    return send_all(data, len);
}

bool PlixConnection::send_all(const char* data, size_t len) {
    Deadline deadline(timeout_ms_);
    while (len > 0) {
        int chunk = len > 16384 ? 16384 : static_cast<int>(len);
        int n = 0;
        // A write that must wait is repeated with the same bytes, as the library asks.
        if (tls_call(ssl_, fd_, deadline, &n, [&] { return SSL_write(ssl_, data, chunk); }) != Io::kDone) {
            ERR_clear_error();
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int PlixConnection::read_reply(char* data, size_t room) {
    if (!ssl_ || (data && room == 0)) return -1;
    return read_reply_all(data, room);
}

int PlixConnection::exchange(const char* script, size_t len, char* data, size_t room) {
    if (!ssl_) return kPlixSendFailed;
    if (!send_all(script, len)) return kPlixSendFailed;
    if (data && room == 0) return -1;
    return read_reply_all(data, room);
}

// Before every reply: its error line replaces the last one, and a success leaves none.
// The text is only ever read up to its zero, so one byte clears it.
void PlixConnection::forget_error() {
    error_.code = 0;
    error_.text[0] = '\0';
}

int PlixConnection::exchange_view(const char* script, size_t len, size_t room, std::string_view* text) {
    if (!ssl_) return kPlixSendFailed;
    if (!send_all(script, len)) return kPlixSendFailed;
    if (room == 0) return -1;
    forget_error();
    ReplyReader reader(text, room, &error_);
    return read_reply_with(reader);
}

int PlixConnection::read_reply_all(char* data, size_t room) {
    forget_error();
    ReplyReader reader(data, room, &error_);
    return read_reply_with(reader);
}

int PlixConnection::read_reply_with(ReplyReader& reader) {
    if (!reply_buf_) reply_buf_.reset(new char[kPlixReplyRoom]);
    char* const buf = reply_buf_.get();
    const size_t limit = kPlixReplyRoom - 1;
    Deadline deadline(timeout_ms_);
    size_t held = 0;
    int lines = 0;
    for (;;) {
        int n = 0;
        const int want = static_cast<int>(limit - held);
        // The answer is rarely there as soon as the script has gone: wait for it rather
        // than have the TLS library try a read that finds nothing.
        if (!SSL_has_pending(ssl_) && !wait_fd(fd_, POLLIN, deadline)) return kPlixTimedOut;
        Io io = tls_call(ssl_, fd_, deadline, &n, [&] { return SSL_read(ssl_, buf + held, want); });
        if (io == Io::kTimedOut) return kPlixTimedOut;
        if (io != Io::kDone) return -1;
        held += static_cast<size_t>(n);
        // While no line has been read the reply starts at the front of the buffer.
        if (lines == 0 && reader.whole_reply(buf, held)) return reader.result();
        size_t start = 0;
        ReplyReader::Step step = read_lines(reader, buf, held, &start, &lines);
        if (step == ReplyReader::kFailed) return -1;
        if (step == ReplyReader::kDone) return reader.result();
        // An incomplete line waits at the front for the rest of it.
        std::memmove(buf, buf + start, held - start);
        held -= start;
        if (held >= limit) return -1;
    }
}

int PlixConnection::receive(char* buf, size_t room, int timeout_ms) {
    if (!ssl_ || room == 0) return -1;
    const int want = room > 16384 ? 16384 : static_cast<int>(room);
    int n = 0;
    Io io = tls_call(ssl_, fd_, Deadline(timeout_ms), &n, [&] { return SSL_read(ssl_, buf, want); });
    if (io == Io::kTimedOut) return kPlixTimedOut;
    return io == Io::kDone ? n : -1;
}

bool PlixConnection::peer_closed() {
    if (!ssl_) return true;
    // One look at what has arrived, on the non-blocking socket: a close alert or the
    // end of the stream ends the connection; an answer nobody asked for stays queued.
    char byte;
    int n = SSL_peek(ssl_, &byte, 1);
    if (n > 0) return false;
    int e = SSL_get_error(ssl_, n);
    ERR_clear_error();
    return e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
}

void PlixConnection::close() {
    if (ssl_) {
        // One attempt at the close notification; on the non-blocking socket it never
        // waits for a peer that reads nothing.
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
        fd_ = -1;
        ERR_clear_error();
    }
    reply_buf_.reset();
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

int plix_parse_reply(const char* bytes, size_t len, char* data, size_t room) {
    if (data && room == 0) return -1;
    ReplyReader reader(data, room, nullptr);
    if (reader.whole_reply(bytes, len)) return reader.result();
    size_t start = 0;
    int lines = 0;
    return read_lines(reader, bytes, len, &start, &lines) == ReplyReader::kDone ? reader.result() : -1;
}

int plix_command_frame(const char* command, const char* seid, char* out, size_t room) {
    int n = std::snprintf(out, room, "BEGIN WINSCARD\r\n%s %s\r\nEND\r\n", command, seid);
    return n >= 0 && static_cast<size_t>(n) < room ? n : -1;
}

int plix_poweron_frame(const char* seid, char* out, size_t room) {
    return plix_command_frame("POWERON", seid, out, room);
}

int plix_apdu_frame(const char* seid, const uint8_t* cmd, size_t len, char* out, size_t room) {
    // "BEGIN WINSCARD\r\nAPDU %s " assembled without printf: the frame of every APDU.
    static const char kHead[] = "BEGIN WINSCARD\r\nAPDU ";
    static const char kTail[] = "\r\nEND\r\n";
    const size_t seid_len = std::strlen(seid);
    const size_t head = sizeof kHead - 1 + seid_len + 1;
    size_t need = head + 2 * len + sizeof kTail;  // zero included
    if (need > room) return -1;
    std::memcpy(out, kHead, sizeof kHead - 1);
    std::memcpy(out + sizeof kHead - 1, seid, seid_len);
    out[head - 1] = ' ';
    char* p = brix::hex_write(out + head, cmd, len);
    std::memcpy(p, kTail, sizeof kTail);
    return static_cast<int>(need - 1);
}

}  // namespace brix
