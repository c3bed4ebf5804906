/*
 * Carries scripts over one TLS connection and tells each failure in words on stderr. run()
 * connects if needed, sends the script and leaves the answer to read_reply(), which gathers bytes
 * in buf_, cuts them into lines and feeds a ReplyParser until it reports the end of the reply.
 * buf_ and held_ outlive a single reply, so bytes that arrive between scripts stand in front of
 * the next one. A failed exchange closes the connection and the next run() may connect again, but
 * after a script has ended the session the caller must call open() first.
 */
#include "tools/plix/session.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace plix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufRoom = kMaxReplyLineBytes + 2;  // a line with its CR LF

// A null text contains nothing, so handshake_failure() can pass on a missing reason unchecked.
bool contains(const char* text, const char* word) {
    return text && std::strstr(text, word);
}

// A handshake ended by the server's alert; the alerts that answer a client
// certificate it does not take name the certificate or its CA.
std::string handshake_failure(const char* reason) {
    std::string why = reason ? reason : "no reason given";
    // This test comes first because a local failure such as "certificate verify failed" also holds
    // the word "certificate" and would otherwise be reported as the server's refusal.
    if (!contains(reason, "alert")) return "TLS handshake failed: " + why;
    if (contains(reason, "certificate") || contains(reason, "unknown ca") || contains(reason, "access denied"))
        return "the server refused the client certificate (" + why + ")";
    return "the server ended the handshake (" + why + ")";
}

// Failures before the connection are told from r alone. For kTcpConnect and kHandshake the cause
// comes from c, which must still hold the state of that same open() call.
std::string open_failure(brix::PlixOpenResult r, const brix::PlixConnection& c, const Target& t) {
    using R = brix::PlixOpenResult;
    using F = brix::PlixFailure;
    switch (r) {
        case R::kCaFile:
            return "cannot load the CA certificates from " + t.ca;
        case R::kCertificate:
            return "cannot load the client certificate " + t.cert;
        case R::kPrivateKey:
            if (t.key_in_cert)
                return "no private key in " + t.cert + " (--key names the file that holds it)" +
                       (t.has_pass ? " or the pass phrase is wrong" : "");
            return "cannot load the client key " + t.key +
                   (t.has_pass ? " (is the pass phrase right?)" : " (an encrypted key needs --pass-file)");
        case R::kKeyCheck:
            return "the client key " + t.key + " does not belong to the certificate " + t.cert;
        case R::kAddress:
            return "not HOST:PORT: " + t.host_port;
        case R::kTcpConnect:
        case R::kHandshake:
            break;
        default:
            return "cannot set up the TLS connection";
    }
    std::string name = t.server_name;
    if (name.empty()) {
        // The last colon is the one before the port, since an IPv6 address has colons of its own:
        // "[::1]:7000" is cut to "[::1]" and then, without its brackets, to "::1".
        name = t.host_port.substr(0, t.host_port.rfind(':'));
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    }
    switch (c.failure()) {
        case F::kLookup:
            return "cannot find the address of " + t.host_port;
        case F::kRefused:
            return "connection refused: nothing listens at " + t.host_port;
        case F::kUnreachable:
            return t.host_port + " is unreachable";
        case F::kTcp:
            return "cannot connect to " + t.host_port + ": " + std::strerror(c.sys_error());
        case F::kTimedOut:
            // One failure value covers both phases; r tells which of them ran out of time.
            return std::string("no ") + (r == R::kTcpConnect ? "connection" : "TLS handshake") + " within " +
                   std::to_string(t.timeout_ms) + " ms (--timeout)";
        case F::kCertificate:
            return std::string("server certificate not accepted: ") + X509_verify_cert_error_string(c.verify_error()) +
                   " (--ca " + t.ca + ")";
        case F::kHostName:
            return "server certificate not accepted: it does not name " + name +
                   " (--server-name gives the name to expect)";
        case F::kTls:
            return handshake_failure(c.tls_reason());
        case F::kNone:
            break;
    }
    return "cannot connect to " + t.host_port;
}

// Gives "" for a null certificate or a subject without a common name. A name longer than 255 bytes
// is cut to fit cn.
std::string common_name(X509* cert) {
    if (!cert) return "";
    char cn[256] = "";
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) < 0) return "";
    return cn;
}

}  // namespace

std::string Session::server_cn() const {
    if (!conn_.tls()) return "";
    // The get1 call hands over a reference that has to be freed here; X509_free takes null as
    // well.
    X509* cert = SSL_get1_peer_certificate(conn_.tls());
    std::string cn = common_name(cert);
    X509_free(cert);
    return cn;
}

// SSL_get_certificate only lends its pointer, so unlike in server_cn() nothing is freed.
std::string Session::client_cn() const {
    return conn_.tls() ? common_name(SSL_get_certificate(conn_.tls())) : "";
}

void tell(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "plix: %s\n", message.c_str());
}

// target and printer are kept as references and must outlive the session. The buffer starts
// uninitialized; only its first held_ bytes mean anything.
Session::Session(const Target& target, ReplyPrinter& printer)
    : target_(target), printer_(printer), buf_(new char[kBufRoom]) {}

bool Session::open() {
    if (conn_.is_open()) return true;
    // Leftovers of an earlier connection would be read as the start of the next reply. The flag
    // below is cleared even if the attempt fails, so a later run() may then connect by itself.
    held_ = 0;
    ended_by_script_ = false;
    brix::PlixOpenResult r = conn_.open(target_.host_port.c_str(), target_.credentials, target_.timeout_ms,
                                        target_.server_name.empty() ? nullptr : target_.server_name.c_str());
    if (r == brix::PlixOpenResult::kOk) return true;
    tell(open_failure(r, conn_, target_));
    return false;
}

bool Session::still_open() {
    if (!conn_.is_open()) return false;
    // A limit of 0 only looks at what has already arrived: a timeout here means a quiet, open
    // connection. With a full buffer there is no room to look, and the connection counts as open.
    if (held_ < kBufRoom) {
        int n = conn_.receive(buf_.get() + held_, kBufRoom - held_, 0);
        if (n == brix::kPlixTimedOut) return true;
        if (n < 0) {
            close();
            return false;
        }
        // Bytes that no script asked for: the next reply will not read as one.
        held_ += static_cast<size_t>(n);
    }
    return true;
}

void Session::close() {
    conn_.close();
    held_ = 0;
}

// After a failure it is unknown where the next reply would start in the byte stream, so the
// connection is given up rather than used for another script.
Outcome Session::fail(const std::string& message) {
    tell(message);
    close();
    return Outcome::kFailed;
}

Outcome Session::run(const std::string& script, const std::string& what) {
    if (!conn_.is_open()) {
        // A session that has ended is not replaced behind the user's back: the
        // secure elements it powered are off now.
        if (ended_by_script_) {
            tell("the session ended with XEND or QUIT; " + what + " was not sent");
            return Outcome::kFailed;
        }
        if (!open()) return Outcome::kFailed;
    }
    if (printer_.verbose()) {
        // Shows the script line by line without line ends: "BEGIN a\r\nEND\r\n" gives "BEGIN a"
        // and "END". A last line without a line feed sets at to the end, because npos + 1 would
        // wrap to 0 and start over.
        for (size_t at = 0; at < script.size();) {
            size_t lf = script.find('\n', at);
            std::string line = script.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            printer_.sent(line);
            at = lf == std::string::npos ? script.size() : lf + 1;
        }
    }
    if (!conn_.send(script.data(), script.size())) {
        return fail("could not send " + what + ": the server ended the session or took nothing within " +
                    std::to_string(target_.timeout_ms) + " ms");
    }
    Outcome o = read_reply(what);
    // The server closes the session once it has sent this reply.
    if (ended_by_script_) close();
    return o;
}

Outcome Session::read_reply(const std::string& what) {
    ReplyParser parser(printer_, target_.strict_sw);
    // One deadline covers the whole reply, so a server that sends a few bytes at a time cannot
    // stretch the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(target_.timeout_ms);
    size_t reply_bytes = 0;
    for (;;) {
        // One receive may bring several lines, so all complete ones are used up before the next.
        // With "A\r\nB" held, used is 3, the line is "A", and "B" moves to the front with held_ at
        // 1.
        while (const void* lf = std::memchr(buf_.get(), '\n', held_)) {
            size_t used = static_cast<size_t>(static_cast<const char*>(lf) - buf_.get()) + 1;
            std::string line(buf_.get(), used - 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::memmove(buf_.get(), buf_.get() + used, held_ - used);
            held_ -= used;
            reply_bytes += used;
            if (reply_bytes > kMaxReplyBytes)
                return fail("the reply to " + what + " is longer than " + std::to_string(kMaxReplyBytes) + " bytes");
            ReplyParser::Step step = parser.line(line);
            if (step == ReplyParser::kMalformed)
                return fail("the reply to " + what + " holds a line that is not PLIX: " + printable(line));
            if (step == ReplyParser::kDone) {
                ended_by_script_ = parser.ends_session();
                return parser.has_error() ? Outcome::kErrorAnswer : Outcome::kSuccess;
            }
        }
        // No line feed is left in the buffer at this point, so a full one can never complete its
        // line. Going on would ask receive for 0 bytes.
        if (held_ == kBufRoom) {
            return fail("the reply to " + what + " holds a line longer than " + std::to_string(kMaxReplyLineBytes) +
                        " bytes");
        }
        // Past the deadline the limit becomes 0 instead of negative, so bytes that are already
        // there still count.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int n = conn_.receive(buf_.get() + held_, kBufRoom - held_, left > 0 ? static_cast<int>(left) : 0);
        if (n == brix::kPlixTimedOut) {
            return fail("no complete reply to " + what + " within " + std::to_string(target_.timeout_ms) +
                        " ms (--timeout)");
        }
        if (n < 0) {
            // held_ is included so that an unfinished first line also counts as a reply that had
            // begun.
            return fail(reply_bytes + held_ > 0 ? "the server ended the session in the middle of the reply to " + what
                                                : "the server ended the session without a reply to " + what);
        }
        held_ += static_cast<size_t>(n);
    }
}

}  // namespace plix
