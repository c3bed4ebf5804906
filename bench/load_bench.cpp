// The load driver of load.sh, against a running brixd whose console goes to a file:
//   load_bench held    PLIX_PORT RELAY_PORT PKI BRIXD_PID LOG SESSIONS I2C_SLOTS RELAYS
//   load_bench endings PLIX_PORT RELAY_PORT PKI BRIXD_PID LOG SESSIONS I2C_SLOTS
// held: SESSIONS sessions open at once (RELAYS of them relay connections, the rest
// PLIX), the aggregate script rate at 1, 10, 100 and 1000 of them, the peak resident
// memory per open session; then every relay connection in turn carries its TLS
// connection and echo. endings: SESSIONS sessions ended in every way, then each figure
// next to its value before the run. Prints figures; the exit status only says whether
// every session got its answers.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/tls_client.h"
#include "tests/support/tls_client.h"

using brix::test::TlsClient;
using Clock = std::chrono::steady_clock;

namespace {

const char kAid[] = "A000000001544C53";
const char kPskHex[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kEchoLine = "one echo line through the secure element\r\n";

struct Target {
    int plix_port = 0;
    int relay_port = 0;
    std::string pki;
    int pid = 0;
    std::string log;
};
Target g;
std::atomic<int> g_failures{0};

void fail(const char* what, const std::string& detail = "") {
    if (g_failures++ < 10) std::fprintf(stderr, "load: %s %s\n", what, detail.substr(0, 200).c_str());
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long status_kb(const char* key) {
    std::ifstream in("/proc/" + std::to_string(g.pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

// The server's descriptors, each with what it names.
std::vector<std::string> open_fds() {
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(g.pid) + "/fd/";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256];
        ssize_t n = readlink((dir + e->d_name).c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        out.push_back(std::string(e->d_name) + " -> " + target);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The number after the last occurrence of key in the server's console, or -1.
int last_figure(const std::string& text, const std::string& key) {
    size_t at = text.rfind(key);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
}

std::string read_log() {
    std::ifstream in(g.log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Relay sessions the server has ended so far, read from where the last call stopped.
int relay_sessions_closed() {
    static std::streamoff offset = 0;
    static int closed = 0;
    static std::string partial;
    std::ifstream in(g.log);
    in.seekg(offset);
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset += static_cast<std::streamoff>(chunk.size());
    partial += chunk;
    size_t line_end;
    while ((line_end = partial.find('\n')) != std::string::npos) {
        if (partial.compare(0, 16, "Sorvane session ") == 0 && partial.find(" closed ") < line_end) ++closed;
        partial.erase(0, line_end + 1);
    }
    return closed;
}

// Waits until the server has ended every relay session started so far, so that the
// next one finds the element free.
void wait_relay_ends(int started) {
    for (int i = 0; i < 1000 && relay_sessions_closed() < started; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
int g_relay_started = 0;

std::unique_ptr<TlsClient> plix_connect() {
    auto c = std::make_unique<TlsClient>();
    std::string err;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (c->connect(g.plix_port, g.pki + "root.pem", g.pki + "alice.pem", g.pki + "alice-plain.pem", &err)) return c;
        c = std::make_unique<TlsClient>();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fail("PLIX connect:", err);
    return nullptr;
}

bool script(TlsClient& c, const std::string& text, const char* expect, std::string* reply_out = nullptr) {
    if (!c.send(text)) return false;
    std::string reply = c.read_reply(10000);
    if (reply_out) *reply_out = reply;
    if (reply.find(expect) != std::string::npos) return true;
    fail("unexpected answer:", text.substr(0, text.find('\n', 7)) + " -> " + (reply.empty() ? "nothing" : reply));
    return false;
}

int g_i2c = 0;  // I2C slots: SEIDs 1001 on; the PC/SC slot after them is SEID g_i2c

// One SEID per slot (the list also names slots by their index).
std::vector<std::string> seids_of(TlsClient& c) {
    std::string reply;
    script(c, "BEGIN\r\nLIST\r\nEND\r\n", "END", &reply);
    // "+004 001 <seid> <seid> ...": every token after the number.
    std::vector<std::string> out;
    size_t at = reply.find("+004 001 ");
    if (at == std::string::npos) return out;
    std::istringstream words(reply.substr(at + 9, reply.find('\r', at) - at - 9));
    std::string w;
    while (words >> w) {
        int n = std::atoi(w.c_str());
        if ((n > 1000 && n <= 1000 + g_i2c && w.size() == 4) || w == std::to_string(g_i2c)) out.push_back(w);
    }
    return out;
}

brix::test::ClientOptions relay_options() {
    brix::test::ClientOptions opt;
    opt.server_name = "tls01";
    for (size_t i = 0; i + 1 < sizeof kPskHex - 1; i += 2)
        opt.psk.push_back(static_cast<uint8_t>(std::strtoul(std::string(kPskHex + i, 2).c_str(), nullptr, 16)));
    return opt;
}

int tcp_connect(int port, int rcvbuf = 0, bool one_relay_at_a_time = true) {
    if (port == g.relay_port && one_relay_at_a_time) wait_relay_ends(g_relay_started);
    if (port == g.relay_port) ++g_relay_started;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Waits until the server closes the connection (or ms pass).
bool wait_closed(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[4096];
    for (;;) {
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

// A close of fd after this resets the connection instead of ending it.
void abort_on_close(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A TLS connection and one echo through the relay on an open socket; the server's
// end of session is awaited so that the next connection finds the slot free.
bool relay_echo(int fd) {
    bool ok = false;
    {
        brix::test::Tls13Client c(relay_options(), fd);
        ok = c.handshake() == 1 && c.write(kEchoLine) && c.read() == kEchoLine;
        SSL_shutdown(c.ssl());
    }
    wait_closed(fd, 5000);
    close(fd);
    if (!ok) fail("relay echo failed");
    return ok;
}

// ---- what the server holds, seen from outside ----

struct Figures {
    int powered = -1, owned = -1, open = -1, inuse = -1, balance = -1;
    std::vector<std::string> fds;
    long rss = -1;
};

// A probe session powers every slot on: a slot owned by another session answers "In
// Use", one left powered without an owner "already powered". Its own end releases them.
Figures figures() {
    Figures f;
    auto c = plix_connect();
    if (c) {
        std::vector<std::string> seids = seids_of(*c);
        f.powered = f.owned = 0;
        for (const std::string& s : seids) {
            std::string reply;
            script(*c, "BEGIN\r\nPOWERON " + s + "\r\nEND\r\n", "END", &reply);
            if (reply.find("In Use") != std::string::npos) ++f.owned;
            if (reply.find("already powered") != std::string::npos) ++f.powered;
        }
        script(*c, "BEGIN\r\nQUIT\r\nEND\r\n", "END");
        c->closed_by_peer(5000);
    }
    c.reset();
    // The probe's own end is printed last; the count falls to its final value.
    for (int i = 0; i < 100; ++i) {
        std::string log = read_log();
        f.open = last_figure(log, "closed (total #sessions ");
        f.inuse = last_figure(log, ") inuse: ");
        f.balance = last_figure(log, " balance: ");
        if (f.open == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A descriptor the server is closing at this moment is not left behind.
    f.fds = open_fds();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<std::string> again = open_fds();
        if (again == f.fds) break;
        f.fds = again;
    }
    // The server gives ended threads' stacks and its free heap back after a second
    // with no session starting or ending.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    f.rss = status_kb("VmRSS:");
    if (const char* dump = std::getenv("LOAD_SMAPS")) {
        static int n = 0;
        std::ifstream in("/proc/" + std::to_string(g.pid) + "/smaps");
        std::ofstream(std::string(dump) + std::to_string(n++) + "-" + std::to_string(getpid())) << in.rdbuf();
    }
    return f;
}

// For a socket descriptor: its line in /proc/net/{tcp,unix}, which tells what it is.
std::string socket_peer(const std::string& fd) {
    size_t at = fd.find("socket:[");
    if (at == std::string::npos) return "";
    std::string inode = fd.substr(at + 8, fd.size() - at - 9);
    for (const char* table : {"/proc/net/tcp", "/proc/net/unix"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line))
            if (line.find(" " + inode + " ") != std::string::npos ||
                line.find(" " + inode) + inode.size() + 1 == line.size())
                return std::string(table) + ": " + line;
    }
    return "";
}

void print_figures(const Figures& before, const Figures& after) {
    auto row = [](const char* name, long b, long a, const char* unit) {
        std::printf("   %-22s before %6ld%s  after %6ld%s%s\n", name, b, unit, a, unit, a == b ? "" : "   <-- differs");
    };
    row("slots powered", before.powered, after.powered, "");
    row("slots owned", before.owned, after.owned, "");
    row("open sessions", before.open, after.open, "");
    row("relay #inuse", before.inuse, after.inuse, "");
    row("relay #balance", before.balance, after.balance, "");
    row("descriptors", static_cast<long>(before.fds.size()), static_cast<long>(after.fds.size()), "");
    for (const std::string& fd : after.fds)
        if (std::find(before.fds.begin(), before.fds.end(), fd) == before.fds.end())
            std::printf("      new descriptor %s %s\n", fd.c_str(), socket_peer(fd).c_str());
    for (const std::string& fd : before.fds)
        if (std::find(after.fds.begin(), after.fds.end(), fd) == after.fds.end())
            std::printf("      gone descriptor %s\n", fd.c_str());
    row("resident memory", before.rss, after.rss, " KB");
}

// ---- held sessions and rates ----

struct Held {
    std::unique_ptr<TlsClient> client;
    std::string script;
    const char* expect;
};

// Every held session runs count scripts at once; the aggregate rate.
double round_rate(std::vector<Held>& held, size_t n, int count) {
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            for (int k = 0; k < count; ++k)
                if (!script(*held[i].client, held[i].script, held[i].expect)) return;
        });
    t0 = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    return static_cast<double>(n) * count / seconds_since(t0);
}

// One relay session first, so that the relay's counters have been printed once.
void warm_up() {
    int fd = tcp_connect(g.relay_port);
    if (fd >= 0) relay_echo(fd);
}

int run_held(int sessions, int relays) {
    warm_up();
    Figures before = figures();
    long rss_before = before.rss;
    auto probe = plix_connect();
    if (!probe) return 1;
    std::vector<std::string> seids = seids_of(*probe);
    probe.reset();
    std::printf("== %d sessions at once: %d PLIX, %d relay connections (%zu slots)\n", sessions, sessions - relays,
                relays, seids.size());
    // Relay connections first: accepted and counted, their ClientHello comes later.
    std::vector<int> relay_fds;
    for (int i = 0; i < relays; ++i) {
        int fd = tcp_connect(g.relay_port, 0, false);
        if (fd < 0)
            fail("relay connect");
        else
            relay_fds.push_back(fd);
    }
    // PLIX sessions: the first ones power a slot each and run an APDU script on it,
    // the others (past the slots) run a script that needs no slot.
    int plix = sessions - relays;
    std::vector<Held> held(static_cast<size_t>(plix));
    std::vector<std::thread> openers;
    std::atomic<int> next{0};
    for (int w = 0; w < 8; ++w)
        openers.emplace_back([&] {
            for (int i; (i = next++) < plix;) {
                Held& h = held[static_cast<size_t>(i)];
                h.client = plix_connect();
                if (!h.client) continue;
                if (static_cast<size_t>(i) < seids.size()) {
                    const std::string& s = seids[static_cast<size_t>(i)];
                    script(*h.client, "BEGIN\r\nPOWERON " + s + "\r\nEND\r\n", "powered on");
                    h.script = "BEGIN\r\nAPDU " + s + " 00A4040000\r\nEND\r\n";
                    h.expect = " 9000\r\nEND\r\n";
                } else {
                    h.script = "BEGIN\r\nGET-VERSION\r\nEND\r\n";
                    h.expect = "+002 001 0.3\r\nEND\r\n";
                }
            }
        });
    for (auto& t : openers) t.join();
    held.erase(std::remove_if(held.begin(), held.end(), [](const Held& h) { return !h.client; }), held.end());
    std::atomic<bool> sampling{true};
    long peak = 0;
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak, status_kb("VmRSS:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::string log = read_log();
    std::printf("   open sessions in the server: %d\n", last_figure(log, "(total #sessions "));
    for (size_t n : {size_t{1}, size_t{10}, size_t{100}, held.size()}) {
        if (n > held.size()) continue;
        int count = std::max(8, static_cast<int>(4000 / n));
        std::vector<double> rates;
        for (int round = 0; round < 5; ++round) rates.push_back(round_rate(held, n, count));
        std::printf("   %4zu sessions: %6.0f scripts/s in all (median of 5 rounds)\n", n, median(rates));
    }
    sampling = false;
    sampler.join();
    int open_now = static_cast<int>(held.size() + relay_fds.size());
    std::printf("   peak resident %ld KB, %ld KB before: %.1f KB per open session\n", peak, rss_before,
                static_cast<double>(peak - rss_before) / open_now);
    // The element with the TLS application goes back from its PLIX session to the
    // relay: every relay connection in turn, its TLS connection and echo through it.
    for (Held& h : held)
        if (h.script.find("APDU " + std::to_string(g_i2c) + " ") != std::string::npos)
            script(*h.client, "BEGIN\r\nSHUTDOWN " + std::to_string(g_i2c) + "\r\nEND\r\n", "powered off");
    int echoed = 0;
    for (int fd : relay_fds) echoed += relay_echo(fd) ? 1 : 0;
    std::printf("   relay connections that got their echo: %d of %zu\n", echoed, relay_fds.size());
    for (Held& h : held) script(*h.client, "BEGIN\r\nQUIT\r\nEND\r\n", "END");
    held.clear();
    Figures after = figures();
    std::printf("== after the held sessions\n");
    print_figures(before, after);
    return 0;
}

// ---- sessions ended in every way ----

enum class Ending {
    kQuit,
    kDrop,
    kIdle,
    kAbandon,
    kGarbage,
    kFatal,
    kReset,
    kRelayEcho,
    kRelayDrop,
    kRelayIdle,
    kRelayGarbage,
    kRelayReset,
    kRelayStopsReading
};
const char* const kEndingNames[] = {"PLIX QUIT/XEND",
                                    "PLIX drop mid-script",
                                    "PLIX idle timeout",
                                    "PLIX handshake abandoned",
                                    "PLIX garbage bytes",
                                    "PLIX fatal reply",
                                    "PLIX TCP reset",
                                    "relay echo and close",
                                    "relay drop mid-record",
                                    "relay idle timeout",
                                    "relay garbage bytes",
                                    "relay TCP reset",
                                    "relay client stops reading"};

void plix_ending(Ending e, const std::string& seid, int k) {
    if (e == Ending::kAbandon || e == Ending::kGarbage) {
        int fd = tcp_connect(g.plix_port);
        if (fd < 0) return fail("connect");
        // Half a ClientHello, or bytes that are no TLS at all.
        const char hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
        const char junk[] = "GET / HTTP/1.0\r\n\x01\x02\x03\xff\r\n\r\n";
        if (e == Ending::kAbandon)
            send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
        else
            send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
        // Every other abandoned handshake waits for the server's handshake time limit.
        if (e == Ending::kGarbage || k % 2 == 0) wait_closed(fd, 10000);
        close(fd);
        return;
    }
    auto c = plix_connect();
    if (!c) return;
    // The slot's previous session may still be ending on the server.
    for (int tries = 0; tries < 500; ++tries) {
        std::string reply;
        c->send("BEGIN\r\nPOWERON " + seid + "\r\nEND\r\n");
        reply = c->read_reply(10000);
        if (reply.find("In Use") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    script(*c, "BEGIN\r\nAPDU " + seid + " 00A4040000\r\nEND\r\n", " 9000\r\nEND\r\n");
    switch (e) {
        case Ending::kQuit:
            script(*c, k % 2 ? "BEGIN\r\nQUIT\r\nEND\r\n" : "BEGIN\r\nXEND\r\nEND\r\n", "END");
            if (!c->closed_by_peer(5000)) fail("no end after QUIT");
            break;
        case Ending::kDrop:
            c->send("BEGIN\r\nAPDU " + seid + " 00A4040000\r\n");
            break;
        case Ending::kIdle:
            if (!c->closed_by_peer(30000)) fail("no idle timeout");
            break;
        case Ending::kFatal: {
            const char* fatal[] = {"POWERON 1\r\n", "BEGIN\r\nBEGIN\r\n",
                                   "BEGIN 0123456789012345678901234567890123456789012345678901234567890123456789\r\n"};
            c->send(fatal[k % 3]);
            if (!c->closed_by_peer(5000)) fail("no end after a fatal reply");
            break;
        }
        case Ending::kReset:
            // The client's close (its destructor) then resets the connection.
            abort_on_close(c->fd());
            break;
        default:
            break;
    }
}

void relay_ending(Ending e) {
    int fd = tcp_connect(g.relay_port, e == Ending::kRelayStopsReading ? 2048 : 0);
    if (fd < 0) return fail("relay connect");
    switch (e) {
        case Ending::kRelayEcho:
            relay_echo(fd);
            return;
        case Ending::kRelayDrop: {
            const uint8_t part[] = {0x16, 0x03, 0x01, 0x01, 0x00, 0x01, 0x00};
            send(fd, part, sizeof part, MSG_NOSIGNAL);
            break;
        }
        case Ending::kRelayIdle:
            wait_closed(fd, 30000);
            break;
        case Ending::kRelayGarbage: {
            const char junk[] = "\x17\x03\x03\x00\x08garbage!";
            send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
            wait_closed(fd, 10000);
            break;
        }
        case Ending::kRelayReset: {
            brix::test::Tls13Client c(relay_options(), fd);
            if (c.handshake() != 1) fail("relay handshake");
            abort_on_close(fd);
            close(fd);
            // The server sees the reset at its next read; wait for its end of session.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        case Ending::kRelayStopsReading: {
            brix::test::Tls13Client c(relay_options(), fd);
            if (c.handshake() != 1) fail("relay handshake");
            std::string line(200, 'x');
            line += "\r\n";
            // Until the server stops taking records: it is stuck sending to us.
            while (c.write(line)) {
            }
            wait_closed(fd, 30000);
            close(fd);
            return;
        }
        default:
            break;
    }
    close(fd);
}

int end_sessions(int sessions) {
    auto probe = plix_connect();
    if (!probe) return 1;
    std::vector<std::string> seids = seids_of(*probe);
    probe.reset();
    // The I2C slots are the SEIDs past the first PC/SC one; each worker keeps to its own.
    std::vector<std::string> i2c;
    for (const std::string& s : seids)
        if (s.size() == 4 && s[0] == '1') i2c.push_back(s);
    // Weights: the endings that wait for a server time limit are fewer.
    const std::vector<std::pair<Ending, int>> plix_mix = {
        {Ending::kQuit, 10},    {Ending::kDrop, 10},  {Ending::kIdle, 1},  {Ending::kAbandon, 10},
        {Ending::kGarbage, 10}, {Ending::kFatal, 10}, {Ending::kReset, 10}};
    const std::vector<std::pair<Ending, int>> relay_mix = {{Ending::kRelayEcho, 10},  {Ending::kRelayDrop, 10},
                                                           {Ending::kRelayIdle, 1},   {Ending::kRelayGarbage, 10},
                                                           {Ending::kRelayReset, 10}, {Ending::kRelayStopsReading, 1}};
    int relay_total = sessions / 20;
    std::vector<Ending> plix_jobs, relay_jobs;
    int weight = 0;
    for (auto& m : plix_mix) weight += m.second;
    for (int i = 0; static_cast<int>(plix_jobs.size()) < sessions - relay_total; ++i)
        for (auto& m : plix_mix)
            for (int k = 0; k < m.second && static_cast<int>(plix_jobs.size()) < sessions - relay_total; ++k)
                plix_jobs.push_back(m.first);
    for (int i = 0; static_cast<int>(relay_jobs.size()) < relay_total; ++i)
        for (auto& m : relay_mix)
            for (int k = 0; k < m.second && static_cast<int>(relay_jobs.size()) < relay_total; ++k)
                relay_jobs.push_back(m.first);
    std::vector<std::atomic<int>> done(std::size(kEndingNames));
    auto t0 = Clock::now();
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    const size_t kWorkers = std::min<size_t>(64, i2c.size());
    for (size_t w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (size_t i; (i = next++) < plix_jobs.size();) {
                plix_ending(plix_jobs[i], i2c[w], static_cast<int>(i));
                ++done[static_cast<size_t>(plix_jobs[i])];
            }
        });
    // One relay session at a time: they share the one element with a TLS application.
    workers.emplace_back([&] {
        for (size_t i = 0; i < relay_jobs.size(); ++i) {
            relay_ending(relay_jobs[i]);
            ++done[static_cast<size_t>(relay_jobs[i])];
        }
    });
    for (auto& t : workers) t.join();
    std::printf("== %d sessions ended in %.0f s:\n", sessions, seconds_since(t0));
    for (size_t i = 0; i < std::size(kEndingNames); ++i) std::printf("   %6d %s\n", done[i].load(), kEndingNames[i]);
    // Let the server finish the ends it has seen.
    for (int i = 0; i < 100; ++i) {
        std::string log = read_log();
        if (last_figure(log, "(total #sessions ") == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

// Two halves: what the second half leaves is what the first did, if nothing leaks
// (the C library keeps the stacks of ended threads and its heap arenas for reuse).
int run_endings(int sessions) {
    warm_up();
    Figures before = figures();
    if (end_sessions(sessions / 2) != 0) return 1;
    Figures half = figures();
    std::printf("== after %d sessions\n", sessions / 2);
    print_figures(before, half);
    if (end_sessions(sessions - sessions / 2) != 0) return 1;
    Figures after = figures();
    std::printf("== after %d sessions, next to the figures after the first %d\n", sessions, sessions / 2);
    print_figures(half, after);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9) {
        std::fprintf(
            stderr,
            "usage: load_bench held|endings PLIX_PORT RELAY_PORT PKI BRIXD_PID LOG SESSIONS I2C_SLOTS [RELAYS]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g.plix_port = std::atoi(argv[2]);
    g.relay_port = std::atoi(argv[3]);
    g.pki = argv[4];
    g.pid = std::atoi(argv[5]);
    g.log = argv[6];
    int sessions = std::atoi(argv[7]);
    g_i2c = std::atoi(argv[8]);
    int rc = std::strcmp(argv[1], "held") == 0 ? run_held(sessions, argc > 9 ? std::atoi(argv[9]) : 0)
                                               : run_endings(sessions);
    if (g_failures > 0) std::printf("** %d answers were not the expected ones\n", g_failures.load());
    return rc != 0 || g_failures > 0 ? 1 : 0;
}
