#include "vrell/relay_mode.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vrell/key_schedule.h"
#include "vrell/record.h"

namespace vrell {
namespace {

constexpr size_t kChunk = 240;
// The element's answer to one record: the protocol's largest record and some more,
// fetched by at most this many GET RESPONSE.
constexpr size_t kMaxAnswer = 2 * kMaxRecord;
constexpr int kMaxFetches = 200;

enum RelayResult { kRelayContinue = 0, kRelayFailed = -1, kRelayShortPlaintext = -2 };

// Hands one client record to the element and collects its answer records.
int relay_record(ImTransport& t, uint8_t p1, const uint8_t* rec, size_t len, std::vector<uint8_t>* answer,
                 unsigned* sw) {
    uint8_t cmd[5 + kChunk], resp[kImResponseRoom];
    answer->clear();
    int n = -1;
    for (size_t at = 0; at < len; at += kChunk) {
        size_t piece = len - at < kChunk ? len - at : kChunk;
        uint8_t p2 = static_cast<uint8_t>((at == 0 ? 0x01 : 0x00) | (at + piece == len ? 0x02 : 0x00));
        const uint8_t head[5] = {0x00, 0xD8, p1, p2, static_cast<uint8_t>(piece)};
        std::memcpy(cmd, head, 5);
        std::memcpy(cmd + 5, rec + at, piece);
        n = t.transmit(cmd, 5 + piece, resp);
        if (n < 2) return kRelayFailed;
        if (at + piece < len && (n != 2 || resp[0] != 0x90 || resp[1] != 0x00)) return kRelayFailed;
    }
    for (int fetch = 0;; ++fetch) {
        answer->insert(answer->end(), resp, resp + n - 2);
        if (answer->size() > kMaxAnswer) return kRelayFailed;
        uint8_t sw1 = resp[n - 2], sw2 = resp[n - 1];
        if (sw1 != 0x9F) {
            *sw = static_cast<unsigned>(sw1) << 8 | sw2;
            return kRelayContinue;
        }
        if (fetch >= kMaxFetches) return kRelayFailed;
        const uint8_t get[5] = {0x00, 0xC0, 0x00, 0x00, sw2};
        n = t.transmit(get, sizeof get, resp);
        if (n < 2) return kRelayFailed;
    }
}

// Mode "see", session open: the element answers the plaintext of the client's record
// (its content type last); it is printed, typed as application data and handed back
// with P1 02 to be protected for the client.
int echo_plaintext(ImTransport& t, std::vector<uint8_t>* plain, std::vector<uint8_t>* answer, unsigned* sw,
                   bool quiet) {
    // The text shown leaves out the last three bytes (CR LF and the type).
    if (!quiet)
        std::printf("Rx: %.*s ptcol=%2.2X\n", static_cast<int>(plain->size() - 3),
                    reinterpret_cast<const char*>(plain->data()), plain->back());
    plain->back() = 0x17;
    return relay_record(t, 0x02, plain->data(), plain->size(), answer, sw);
}

// False, after saying why, when the element's last answer ends the connection.
bool goes_on(int relayed, unsigned sw) {
    if (relayed == kRelayFailed) {
        std::fprintf(stderr, "vrell: the exchange with the secure element failed\n");
    } else if (relayed == kRelayShortPlaintext) {
        std::fprintf(stderr, "vrell: the secure element showed a plaintext too short for a line\n");
    } else if (sw != 0x9000 && sw != 0x9001 && sw != 0x9002) {
        std::fprintf(stderr, "vrell: the secure element refused a record: status %04X\n", sw);
    } else {
        return true;
    }
    return false;
}

void serve(int* fd, ImTransport& t, const RelaySettings& s) {
    std::vector<uint8_t> rec(kMaxRecord), answer, plain;
    bool open = false;
    for (;;) {
        int len = record_read(fd, rec.data(), rec.size(), s.record_limit_s);
        if (len < 0) return;
        unsigned sw = 0;
        uint8_t p1 = s.see && open ? 0x01 : 0x00;
        int relayed = relay_record(t, p1, rec.data(), static_cast<size_t>(len), &answer, &sw);
        // A record without application data (a KeyUpdate) shows no plaintext.
        if (relayed == kRelayContinue && p1 == 0x01 && sw == 0x9000 && !answer.empty()) {
            plain.swap(answer);
            relayed = plain.size() < 3 ? kRelayShortPlaintext : echo_plaintext(t, &plain, &answer, &sw, s.quiet);
            // Shown and protected again, the plaintext leaves no copy here.
            wipe(plain.data(), plain.size());
        }
        if (!goes_on(relayed, sw)) return;
        if (!answer.empty() && record_send(fd, answer.data(), answer.size(), s.record_limit_s) != 0) return;
        if (sw == 0x9001) {
            open = true;
            if (!s.quiet) std::printf("TLS13 session is open\n");
        }
        if (sw == 0x9002) {
            if (!s.quiet) std::printf("TLS13 session is closed\n");
            return;
        }
    }
}

}  // namespace

int relay_run(int listener, ImTransport& t, const RelaySettings& s) {
    static const uint8_t kReset[5] = {0x00, 0xD8, 0x00, 0x00, 0x00};
    for (int served = 0; s.connections == 0 || served < s.connections; ++served) {
        uint8_t resp[kImResponseRoom];
        int n = t.transmit(kReset, sizeof kReset, resp);
        if (n != 2 || resp[0] != 0x90 || resp[1] != 0x00) {
            std::fprintf(stderr, "vrell: the secure element refused the reset of its TLS application\n");
            return -1;
        }
        if (!s.quiet) std::printf("\nServer TLS13 Ready...\n");
        int fd;
        for (;;) {
            fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) break;
            if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return -1;
            ::poll(nullptr, 0, 100);
        }
        serve(&fd, t, s);
        close_socket(&fd);
    }
    return 0;
}

}  // namespace vrell
