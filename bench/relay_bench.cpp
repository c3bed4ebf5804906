// One TLS 1.3 connection (PSK with ECDHE on P-256, TLS_AES_128_GCM_SHA256) and one
// echo line, through the relay and straight to the same TLS application over TCP,
// alternating so that both see the same machine state.
//   relay_bench RELAY_PORT DIRECT_PORT SERVER_NAME PSK_HEX COUNT [READER]
//   relay_bench count RELAY_PORT SERVER_NAME PSK_HEX COUNT PID
// The second form, for bench/callgrind.sh, makes COUNT connections through the relay
// of the brixd in process PID, which runs under callgrind: its counters are zeroed
// after a warm-up and dumped after the last connection.
// With READER (the element's PC/SC reader), PC/SC round trips to the element are timed
// between the connections too, so that the relay's floor (the direct time plus the APDU
// round trips the relay needs) is measured in the same machine state as the relay.
#include <PCSC/winscard.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/callgrind_control.h"
#include "tests/relay/tls_client.h"

using Clock = std::chrono::steady_clock;

namespace {

// The relay's D8 chunk and the application's answer chunk.
constexpr size_t kChunk = 240;
const std::string kLine = "one echo line through the secure element\r\n";

double us_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// The records of one connection as the relay carries them: each client record in
// 240-byte D8 chunks, each answer of the element in 240-byte responses (9F xx and
// GET RESPONSE for the rest). Phase 0 is the ClientHello and its answer; phase 1 the
// rest: the client's ChangeCipherSpec and Finished leave with the handshake, but the
// client does not wait for them, so the relay carries them in the echo's time.
struct RecordTally {
    bool counting = true;
    int flights = 0;  // client flights so far
    bool last_was_write = false;
    size_t answer = 0;  // bytes of the element's current answer
    int apdus[2] = {0, 0};

    int phase() const { return flights > 1 ? 1 : 0; }
    void close_answer() {
        if (answer > 0) apdus[phase()] += static_cast<int>((answer + kChunk - 1) / kChunk) - 1;
        answer = 0;
    }
};

void on_record(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
    auto* t = static_cast<RecordTally*>(arg);
    if (content_type != SSL3_RT_HEADER || len < 5 || !t->counting) return;
    auto* h = static_cast<const uint8_t*>(buf);
    size_t record = 5 + (static_cast<size_t>(h[3]) << 8 | h[4]);
    if (write_p) {
        t->close_answer();
        if (!t->last_was_write) ++t->flights;
        t->apdus[t->phase()] += static_cast<int>((record + kChunk - 1) / kChunk);
    } else {
        t->answer += record;
    }
    t->last_was_write = write_p != 0;
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

struct Sample {
    double handshake = 0, echo = 0, total = 0;
    int handshake_apdus = 0, echo_apdus = 0;
};

// Connect, handshake, one echo line: the timed part. The close and the server's end
// of session come after, untimed, so the next connection finds the slot free.
bool one_connection(int port, const brix::test::ClientOptions& opt, Sample* s) {
    Clock::time_point t0 = Clock::now();
    int fd = connect_to(port);
    if (fd < 0) return false;
    bool ok = false;
    {
        brix::test::Tls13Client c(opt, fd);
        RecordTally tally;
        SSL_set_msg_callback(c.ssl(), on_record);
        SSL_set_msg_callback_arg(c.ssl(), &tally);
        if (c.handshake() == 1) {
            Clock::time_point t1 = Clock::now();
            if (c.write(kLine) && c.read() == kLine) {
                Clock::time_point t2 = Clock::now();
                tally.counting = false;
                tally.close_answer();
                s->handshake = us_between(t0, t1);
                s->echo = us_between(t1, t2);
                s->total = us_between(t0, t2);
                s->handshake_apdus = tally.apdus[0];
                s->echo_apdus = tally.apdus[1];
                ok = true;
            }
        }
        SSL_shutdown(c.ssl());
        char b;
        while (recv(fd, &b, 1, 0) > 0) {
        }
    }
    close(fd);
    return ok;
}

// Microseconds per APDU round trip to the element, over a few exchanges on a
// connection of its own (taken and left between the relay's sessions); 0 on failure.
double apdu_round_trip_us(SCARDCONTEXT ctx, const char* reader) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) !=
        SCARD_S_SUCCESS)
        return 0;
    const BYTE get_data[] = {0x80, 0xCA, 0x01, 0x01, 0x00};
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    BYTE rsp[258];
    DWORD len = sizeof rsp;
    SCardTransmit(card, pci, get_data, sizeof get_data, nullptr, rsp, &len);  // warms the path up
    const int kRounds = 4;
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        len = sizeof rsp;
        if (SCardTransmit(card, pci, get_data, sizeof get_data, nullptr, rsp, &len) != SCARD_S_SUCCESS) {
            SCardDisconnect(card, SCARD_LEAVE_CARD);
            return 0;
        }
    }
    double us = us_between(t0, Clock::now()) / kRounds;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return us;
}

// Microseconds of the PC/SC calls that a relay session makes before its first APDU:
// an exclusive connect and a status read (the power-on), a warm reset and a status
// read, timed on a connection of their own in the state the relay finds the card in.
// The card is left powered, as the relay's next power-on finds it. 0 on failure.
double power_path_us(SCARDCONTEXT ctx, const char* reader) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0, state = 0, name_len = 0, atr_len = 0;
    char name[200];
    BYTE atr[64];
    Clock::time_point t0 = Clock::now();
    if (SCardConnect(ctx, reader, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) !=
        SCARD_S_SUCCESS)
        return 0;
    bool ok = true;
    for (int round = 0; round < 2 && ok; ++round) {
        if (round == 1)
            ok = SCardReconnect(card, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                                &protocol) == SCARD_S_SUCCESS;
        name_len = sizeof name;
        atr_len = sizeof atr;
        ok = ok && SCardStatus(card, name, &name_len, &state, &protocol, atr, &atr_len) == SCARD_S_SUCCESS;
    }
    double us = us_between(t0, Clock::now());
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return ok ? us : 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Path {
    Path(const char* n, int p) : name(n), port(p) {}
    const char* name;
    int port;
    std::vector<double> handshake, echo, total;
    Sample last;
    int retries = 0;

    bool run(const brix::test::ClientOptions& opt, bool keep) {
        Sample s;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (one_connection(port, opt, &s)) {
                if (keep) {
                    handshake.push_back(s.handshake);
                    echo.push_back(s.echo);
                    total.push_back(s.total);
                    last = s;
                }
                return true;
            }
            ++retries;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::fprintf(stderr, "relay_bench: %s: three connections in a row failed\n", name);
        return false;
    }
    void print() const {
        std::printf("   %-7s %8.0f us per connection  (handshake %.0f us, echo round trip %.0f us)\n", name,
                    median(total), median(handshake), median(echo));
    }
};

bool parse_psk(const std::string& hex, brix::test::ClientOptions* opt) {
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        opt->psk.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return opt->psk.size() == 32;
}

int count_instructions(char** argv) {
    brix::test::ClientOptions opt;
    opt.server_name = argv[3];
    const int count = std::atoi(argv[5]);
    if (!parse_psk(argv[4], &opt) || count < 1) {
        std::fprintf(stderr, "relay_bench: PSK_HEX takes 32 bytes, COUNT at least 1\n");
        return 2;
    }
    Path relay("relay", std::atoi(argv[2]));
    // The first connections pay for the first power-up and what the server does once.
    for (int i = 0; i < 3; ++i)
        if (!relay.run(opt, false)) return 1;
    if (!brix::bench::callgrind_control("-z", std::atoi(argv[6]))) return 1;
    for (int i = 0; i < count; ++i)
        if (!relay.run(opt, false)) return 1;
    // The last session ends on the server after the client has closed: let it end
    // inside the count, as every other one did.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return brix::bench::callgrind_control("-d", std::atoi(argv[6])) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "count") return count_instructions(argv);
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr,
                     "usage: %s RELAY_PORT DIRECT_PORT SERVER_NAME PSK_HEX COUNT [READER]\n"
                     "       %s count RELAY_PORT SERVER_NAME PSK_HEX COUNT PID\n",
                     argv[0], argv[0]);
        return 2;
    }
    brix::test::ClientOptions opt;
    opt.server_name = argv[3];
    const bool psk_ok = parse_psk(argv[4], &opt);
    int count = std::atoi(argv[5]);
    const char* reader = argc == 7 ? argv[6] : nullptr;
    SCARDCONTEXT ctx = 0;
    if (reader && SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "relay_bench: no PC/SC context\n");
        return 1;
    }
    std::vector<double> apdus, power_paths;
    if (!psk_ok || count < 1) {
        std::fprintf(stderr, "relay_bench: PSK_HEX takes 32 bytes, COUNT at least 1\n");
        return 2;
    }

    Path relay("relay", std::atoi(argv[1]));
    Path direct("direct", std::atoi(argv[2]));
    // The first connections pay for page faults and the first PC/SC power-up.
    for (int i = 0; i < 3; ++i) {
        if (!relay.run(opt, false) || !direct.run(opt, false)) return 1;
    }
    for (int i = 0; i < count; ++i) {
        if (!relay.run(opt, true) || !direct.run(opt, true)) return 1;
        if (reader) {
            double us = apdu_round_trip_us(ctx, reader);
            if (us > 0) apdus.push_back(us);
            us = power_path_us(ctx, reader);
            if (us > 0) power_paths.push_back(us);
        }
    }
    if (reader) SCardReleaseContext(ctx);
    double apdu_us = apdus.empty() ? 0 : median(apdus);
    double power_us = power_paths.empty() ? 0 : median(power_paths);

    std::printf("== TLS 1.3 PSK-ECDHE handshake + one echo line, median of %d connections each\n", count);
    relay.print();
    direct.print();
    double r = median(relay.total), d = median(direct.total);
    std::printf("== ratio relay / direct: %.2f  (target 1.5; %.0f us more per connection)\n", r / d, r - d);
    double hs_extra = median(relay.handshake) - median(direct.handshake);
    double echo_extra = median(relay.echo) - median(direct.echo);
    std::printf("   the extra time: %.0f us in the handshake, %.0f us in the echo round trip\n", hs_extra, echo_extra);
    // Besides the records: SELECT and the application's reset, after the power-on and
    // warm reset of the slot.
    int hs_apdus = relay.last.handshake_apdus + 2, echo_apdus = relay.last.echo_apdus;
    std::printf("   the relay sends %d APDUs in the handshake (after a power-on and a warm reset) and %d in\n",
                hs_apdus, echo_apdus);
    std::printf("   the echo round trip (the client's ChangeCipherSpec and Finished go with it)\n");
    if (apdu_us > 0) {
        double carried = (hs_apdus + echo_apdus) * apdu_us;
        double floor = d + carried;
        std::printf(
            "== relay / floor: %.2f  (target <= 1.25): relay %.0f us, floor %.0f us = direct %.0f us + %d APDU\n"
            "   round trips at %.0f us (median of %zu samples taken between the connections)\n",
            r / floor, r, floor, d, hs_apdus + echo_apdus, apdu_us, apdus.size());
        std::printf("   at %.0f us per PC/SC round trip: %.0f us in the handshake, %.0f us in the echo round trip;\n",
                    apdu_us, hs_apdus * apdu_us, echo_apdus * apdu_us);
        std::printf("   APDUs make %.0f%% of the extra time; the rest, %.0f us, is the power-on and warm reset\n",
                    100 * carried / (r - d), r - d - carried);
        std::printf("   of the slot (%.0f us left in the handshake) and the relay's own work\n",
                    hs_extra - hs_apdus * apdu_us);
        if (power_us > 0) {
            // The power-on and the warm reset are the slot's designed PC/SC calls, not
            // the relay's own work: what is left beyond them is.
            std::printf(
                "== relay / (floor + power path): %.2f (target <= 1.10; 1.21 before this round): the power\n"
                "   path's PC/SC calls (exclusive connect, status, warm reset, status) take %.0f us\n"
                "   (median of %zu, between the connections);\n"
                "   the relay's own work is the remaining %.0f us per connection\n",
                r / (floor + power_us), power_us, power_paths.size(), r - floor - power_us);
        }
    }
    if (relay.retries + direct.retries > 0)
        std::printf("   (retried connections: relay %d, direct %d)\n", relay.retries, direct.retries);
    return 0;
}
