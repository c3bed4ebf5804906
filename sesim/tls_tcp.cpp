/*
 * Carries TLS records between TCP clients on the loopback address and the card engine. Bytes from
 * a client are gathered until a record is whole, each record goes to the engine as a series of
 * commands, and the collected answer is written back to the socket. listen must have succeeded
 * before run, which handles one client at a time and powers the engine on anew for each. The stop
 * flag is looked at between polls.
 */
#include "sesim/tls_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sesim {

namespace {

// Bounds how long an idle wait can delay noticing the stop flag.
constexpr int kPollMs = 100;
// The relay's chunk size, so that both paths give the application the same commands.
constexpr size_t kChunk = 240;
constexpr uint16_t kSwSessionClosed = 0x9002;
// Record header, 2^14 bytes of content and the 256 bytes by which TLS 1.3 lets encryption expand
// it: 16645 in all.
constexpr size_t kRecordMax = 5 + 16384 + 256;

// Needs at least two bytes; relay_record checks this after every exchange before calling it.
uint16_t sw_of(const Bytes& r) {
    return static_cast<uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
}

// send may accept only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a client that has gone away an error return instead of a SIGPIPE that would end the
// process.
bool send_all(int fd, const Bytes& b) {
    size_t at = 0;
    while (at < b.size()) {
        ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool listen_loopback(int port, UniqueFd* listener, int* bound_port, std::string* err) {
    listener->reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    if (listener->valid()) ::setsockopt(listener->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    // getsockname overwrites the address with the real one, so a request for port 0 ends with the
    // port the system picked.
    if (!listener->valid() || ::bind(listener->get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener->get(), 8) != 0 ||
        ::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        *err = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        // Closed only after the message is built, since closing could change errno.
        listener->reset();
        return false;
    }
    *bound_port = ntohs(a.sin_port);
    return true;
}

bool TlsTcpServer::listen(std::string* err) {
    return listen_loopback(cfg_.port, &listener_, &port_, err);
}

void TlsTcpServer::run(const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.valid()) continue;
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(fd.get(), stop);
    }
}

// Every return ends the connection, because run owns the descriptor and closes it when this call
// is over.
void TlsTcpServer::serve(int fd, const std::atomic<bool>& stop) {
    // What a relay does for each client: a fresh card, the application selected and
    // waiting for a ClientHello.
    engine_.power_on();
    Bytes select = aid_;
    select.insert(select.begin(), {0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(aid_.size())});
    if (engine_.transmit(select) != Bytes{0x90, 0x00} ||
        engine_.transmit({0x00, 0xD8, 0x00, 0x00, 0x00}) != Bytes{0x90, 0x00}) {
        std::fprintf(stderr, "sesim: the TLS application does not answer its SELECT and reset\n");
        return;
    }
    // Keeps the tail of an incomplete record until later reads finish it.
    Bytes stream;
    uint8_t buf[4096];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        stream.insert(stream.end(), buf, buf + n);
        // Whole records only; the application takes one record per command series.
        Bytes out;
        size_t at = 0;
        uint16_t sw = 0x9000;
        while (stream.size() - at >= 5) {
            // The length is big-endian in bytes 3 and 4 and leaves out the header: 17 03 03 01 05
            // announces 261 bytes, so the whole record takes 266.
            size_t len = 5 + (static_cast<size_t>(stream[at + 3]) << 8 | stream[at + 4]);
            if (len > kRecordMax) return;
            if (stream.size() - at < len) break;
            sw = relay_record(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                    stream.begin() + static_cast<std::ptrdiff_t>(at + len)),
                              &out);
            at += len;
            if (sw == 0 || sw == kSwSessionClosed) break;
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
        // Sent before the status is acted on, so the last records of a closing session still reach
        // the client.
        if (!out.empty() && !send_all(fd, out)) return;
        if (sw == 0 || sw == kSwSessionClosed) return;
    }
}

uint16_t TlsTcpServer::relay_record(const Bytes& record, Bytes* out) {
    Bytes resp;
    for (size_t at = 0; at < record.size();) {
        size_t n = std::min(kChunk, record.size() - at);
        // Bit 01 marks the first chunk and bit 02 the last. A 500-byte record goes out as 240, 240
        // and 20 bytes with P2 01, 00 and 02; one of up to 240 bytes has P2 03.
        uint8_t p2 = static_cast<uint8_t>((at == 0 ? 0x01 : 0) | (at + n == record.size() ? 0x02 : 0));
        Bytes cmd(record.begin() + static_cast<std::ptrdiff_t>(at),
                  record.begin() + static_cast<std::ptrdiff_t>(at + n));
        cmd.insert(cmd.begin(), {0x00, 0xD8, 0x00, p2, static_cast<uint8_t>(n)});
        at += n;
        if (!engine_.transmit(cmd, &resp) || resp.size() < 2) return 0;
        // Chunks before the last must be answered with a plain 90 00; only the last may bring data
        // or another status.
        if (at < record.size() && sw_of(resp) != 0x9000) return 0;
    }
    // 9F xx: more answer data, fetched with GET RESPONSE until a final status word.
    while (resp[resp.size() - 2] == 0x9F) {
        out->insert(out->end(), resp.begin(), resp.end() - 2);
        // The low status byte becomes the Le of the next command, so 9F 20 asks for 32 bytes.
        if (!engine_.transmit({0x00, 0xC0, 0x00, 0x00, resp[resp.size() - 1]}, &resp) || resp.size() < 2) return 0;
    }
    out->insert(out->end(), resp.begin(), resp.end() - 2);
    return sw_of(resp);
}

}  // namespace sesim
