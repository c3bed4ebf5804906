/*
 * Serves one connection at a time on a single background thread: accept, handle according to the
 * mode of that connection, close. A further client waits in the listen backlog until the current
 * one is finished. After the TLS handshake, handle() collects bytes up to an END line, sends a
 * fixed answer chosen by mode and command, and repeats until the mode, the client or stop_ ends
 * the exchange. Polling in steps of 50 ms lets the destructor end the waits.
 */
#include "tests/support/quiet_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace brix::test {

namespace {

// Waits for events on fd in short steps so that a stopping peer is never held.
bool wait_for(int fd, short events, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, 50);
        if (n > 0) return true;
    }
    return false;
}

}  // namespace

QuietPeer::QuietPeer(const std::string& pki, std::vector<Mode> modes, bool ipv6)
    : modes_(std::move(modes)), ipv6_(ipv6) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (pki + "server-rsa.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (pki + "server-rsa-plain.pem").c_str(), SSL_FILETYPE_PEM);
    // Large enough for either address family; zeroed, so the port is 0 and the kernel picks one
    // that getsockname reads back.
    sockaddr_storage s{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    listen_ = socket(s.ss_family, SOCK_STREAM, 0);
    bind(listen_, reinterpret_cast<sockaddr*>(&s), len);
    listen(listen_, 4);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    thread_ = std::thread([this] { serve(); });
}

QuietPeer::~QuietPeer() {
    stop_ = true;
    // The thread uses both the listening socket and the TLS context, so it must be over before
    // they are released.
    thread_.join();
    close(listen_);
    SSL_CTX_free(ctx_);
}

void QuietPeer::serve() {
    // A client that gave up is gone before an answer is written.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask applies to this thread only. A write to a closed connection then returns an error
    // instead of ending the test program.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (wait_for(listen_, POLLIN, stop_)) {
        int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) continue;
        int k = connections_++;
        // With two modes, connections 0 and 1 get their own and connection 2 gets modes_[1] again.
        // An empty list means kSilentTcp.
        handle(fd, modes_.empty() ? Mode::kSilentTcp
                                  : modes_[static_cast<size_t>(k) < modes_.size() ? k : modes_.size() - 1]);
        close(fd);
    }
}

void QuietPeer::wait_closed(int fd) const {
    while (!stop_) {
        // Only the client's end of stream or an error wakes this poll. Unread data does not, so a
        // client can keep sending to a peer that reads nothing.
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
}

void QuietPeer::handle(int fd, Mode mode) {
    if (mode == Mode::kSilentTcp) {
        wait_closed(fd);
        return;
    }
    // The handshake is the client's to finish; it never waits longer than this.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string in;
        // The two modes that never answer skip the loop and go straight to wait_closed().
        for (int answered = 0; mode != Mode::kSilentTls && mode != Mode::kNeverReads;) {
            // Checked before reading, so the second script is left unread and the connection stays
            // open.
            if (mode == Mode::kPowerOnOnly && answered == 1) break;
            size_t end;
            while ((end = in.find("END\r\n")) == std::string::npos) {
                // Bytes OpenSSL has already decrypted no longer show up in poll(), so they are
                // asked for first; waiting on the socket alone could stall with a script in hand.
                if (SSL_pending(ssl) == 0 && !wait_for(fd, POLLIN, stop_)) break;
                char buf[4096];
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            // No END line was found: the peer is stopping, the client closed, or a read failed or
            // ran into the receive limit.
            if (end == std::string::npos) break;
            // The 5 covers "END\r\n". Whatever follows it stays in the buffer as the start of the
            // next script.
            std::string frame = in.substr(0, end + 5);
            in.erase(0, end + 5);
            // The newline before each name makes it count only at the start of a line after the
            // first.
            const bool unknown = mode == Mode::kOlderServer && frame.find("\nPOWERON ") == std::string::npos &&
                                 frame.find("\nGET-SEN ") == std::string::npos &&
                                 frame.find("\nAPDU ") == std::string::npos;
            // The order decides: a cut reply wins over any command, and an unknown command is
            // refused before the answers for known ones are considered.
            const char* answer = mode == Mode::kCutReply ? "BEGIN WINSCARD\r\n+006 001 9000\r\n"
                                 : unknown ? "BEGIN WINSCARD\r\n-900 001 ATR unknown command...\r\nEND\r\n"
                                 : frame.find("POWERON") != std::string::npos
                                     ? "BEGIN WINSCARD\r\n+008 001 SEID has been powered on\r\nEND\r\n"
                                 : mode == Mode::kOlderServer && frame.find("GET-SEN") != std::string::npos
                                     ? "BEGIN WINSCARD\r\n+011 001 card01 [AID= default]\r\nEND\r\n"
                                     : "BEGIN WINSCARD\r\n+006 001 9000\r\nEND\r\n";
            if (SSL_write(ssl, answer, static_cast<int>(std::strlen(answer))) <= 0) break;
            ++answered;
            if (mode == Mode::kCutReply) break;
            if (unknown) {
                // As the server does after a fatal answer: the session ends.
                SSL_shutdown(ssl);
                break;
            }
        }
        // These two modes end the TLS session themselves; the others hold the connection until the
        // client leaves.
        if (mode == Mode::kCutReply || mode == Mode::kOlderServer) {
            SSL_shutdown(ssl);
        } else {
            wait_closed(fd);
        }
    }
    // This does not close fd, because SSL_set_fd leaves the descriptor with its owner; serve()
    // closes it.
    SSL_free(ssl);
}

}  // namespace brix::test
