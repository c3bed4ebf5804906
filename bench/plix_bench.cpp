// PLIX throughput and memory, each next to a baseline measured in the same run:
//   1. scripts per second on one session against an I2C slot, next to a bare TLS 1.2
//      echo of the same sizes over loopback;
//   2. the aggregate rate of 100 concurrent sessions on 100 I2C slots, next to one;
//   3. resident memory per idle session with 500 sessions open;
//   4. (part "count", for bench/callgrind.sh) one session of brixd and one of the echo,
//      each server under callgrind, whose counters are zeroed after a warm-up and
//      dumped after the scripts: OUTDIR/plix.out.1 and OUTDIR/echo.out.1.
// Usage: plix_bench BRIXD [scripts] [one|many|idle|count OUTDIR VALGRIND]
// PLIX_BENCH_IDLE_HOLD_S=N keeps the idle sessions of part 3 open N seconds longer.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/callgrind_control.h"
#include "platform/net.h"
#include "tests/support/process.h"
#include "tests/support/tls_client.h"

using brix::test::TlsClient;
using Clock = std::chrono::steady_clock;

namespace {

using brix::bench::callgrind_control;

const std::string kReply = "BEGIN \r\n+006 001 9000\r\nEND\r\n";

std::string script_for(int seid) {
    return "BEGIN\r\nAPDU " + std::to_string(seid) + " 00A4040000\r\nEND\r\n";
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A bare TLS 1.2 server that answers every script-sized request with a reply of the
// PLIX reply's size: what the network and TLS cost without the server behind them.
class EchoServer {
public:
    EchoServer(const std::string& pki, int port) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_use_certificate_chain_file(ctx_, (pki + "server.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, (pki + "server-plain.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(ctx_, (pki + "root.pem").c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        port_ = port;
        brix::NetAddress a;
        brix::parse_host_port("127.0.0.1:" + std::to_string(port_), &a);
        listener_ = brix::listen_tcp(a, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }

private:
    void serve() {
        for (;;) {
            int fd = accept(listener_.get(), nullptr, nullptr);
            if (fd < 0) return;
            std::thread([this, fd] {
                SSL* ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1) {
                    std::string in;
                    char buf[4096];
                    for (;;) {
                        int n = SSL_read(ssl, buf, sizeof buf);
                        if (n <= 0) break;
                        in.append(buf, static_cast<size_t>(n));
                        size_t end;
                        while ((end = in.find("END\r\n")) != std::string::npos) {
                            in.erase(0, end + 5);
                            SSL_write(ssl, kReply.data(), static_cast<int>(kReply.size()));
                        }
                    }
                }
                SSL_free(ssl);
                close(fd);
            }).detach();
        }
    }
    SSL_CTX* ctx_;
    int port_;
    brix::UniqueFd listener_;
    std::thread thread_;
};

std::unique_ptr<TlsClient> open_session(int port, const std::string& pki, int seid, bool* ok) {
    auto c = std::make_unique<TlsClient>();
    std::string err;
    if (!c->connect(port, pki + "root.pem", pki + "alice.pem", pki + "alice-plain.pem", &err)) {
        std::fprintf(stderr, "connect: %s\n", err.c_str());
        *ok = false;
        return nullptr;
    }
    c->send("BEGIN\r\nPOWERON " + std::to_string(seid) + "\r\nEND\r\n");
    c->read_reply(5000);
    return c;
}

// Runs count scripts one after another; false when an answer is not the APDU's.
bool run_scripts(TlsClient& c, int seid, int count) {
    std::string script = script_for(seid);
    for (int i = 0; i < count; ++i) {
        c.send(script);
        std::string reply = c.read_reply(5000);
        if (reply.find("+006 001 9000\r\nEND\r\n") == std::string::npos) {
            std::fprintf(stderr, "unexpected answer: %s\n", reply.c_str());
            return false;
        }
    }
    return true;
}

// CPU time (all threads) of the process whose CPU clock this is, in microseconds.
double cpu_us(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// CPU spent by the server and by the clients (this process) over a stretch of scripts.
struct CpuUse {
    clockid_t server_clock;
    double server = 0, clients = 0;
    template <typename F>
    void measure(F&& run) {
        double s0 = cpu_us(server_clock), c0 = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
        run();
        server += cpu_us(server_clock) - s0;
        clients += cpu_us(CLOCK_PROCESS_CPUTIME_ID) - c0;
    }
};

double rate(TlsClient* c, int seid, int count, bool* ok) {
    if (!c) return 0;
    auto t0 = Clock::now();
    if (!run_scripts(*c, seid, count)) *ok = false;
    return count / seconds_since(t0);
}

long rss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Resident KB of the server's thread stacks (the anonymous mappings of a session
// stack's size) and of everything else.
void rss_split_kb(int pid, long* stacks, long* other) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    long size = 0;
    *stacks = *other = 0;
    bool anonymous = false;
    while (std::getline(in, line)) {
        unsigned long from, to;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && line.find(' ') != std::string::npos &&
            line.find(':') > line.find(' ')) {
            size = static_cast<long>((to - from) / 1024);
            anonymous = line.find('/') == std::string::npos && line.find('[') == std::string::npos;
        } else if (line.rfind("Rss:", 0) == 0) {
            long kb = std::stol(line.substr(4));
            if (anonymous && size >= 124 && size <= 132)
                *stacks += kb;
            else
                *other += kb;
        }
    }
}

// Waits until something accepts TCP connections on the port: a server under valgrind
// takes seconds to start.
bool wait_listening(int port, int ms) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int waited = 0; waited < ms; waited += 100) {
        brix::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

struct Bench {
    std::string pki;
    int port;
    int scripts;
    bool ok = true;

    // Median rate of one session over alternating rounds, and of the echo when asked.
    double one_session(int echo_port, double* bare_out) {
        auto plix_client = open_session(port, pki, 1001, &ok);
        std::unique_ptr<TlsClient> echo_client;
        if (echo_port) echo_client = open_session(echo_port, pki, 1001, &ok);
        std::vector<double> bares, plixes;
        for (int round = 0; round < 7; ++round) {
            if (echo_client) bares.push_back(rate(echo_client.get(), 1001, scripts, &ok));
            plixes.push_back(rate(plix_client.get(), 1001, scripts, &ok));
        }
        std::sort(bares.begin(), bares.end());
        std::sort(plixes.begin(), plixes.end());
        if (bare_out && !bares.empty()) *bare_out = bares[bares.size() / 2];
        return plixes[plixes.size() / 2];
    }

    static std::string self_path() {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = '\0';
        return self;
    }

    void compare_with_echo() {
        int echo_port = brix::test::free_port();
        brix::test::Process echo({self_path(), "--echo", std::to_string(echo_port), pki}, "/");
        double bare = 0;
        double plix = one_session(echo_port, &bare);
        std::printf(
            "one session:   PLIX %.0f scripts/s, bare TLS echo %.0f round trips/s (medians of 7 rounds): "
            "PLIX round trip %.2f x the echo (target <= 1.05; 1.03 before this round)\n",
            plix, bare, bare / plix);
    }

    // Rounds alternate one session alone and all 100 at once, so that both see the same
    // machine state; the medians of the rounds are compared.
    void concurrent_sessions(int server_pid) {
        const int kSessions = 100, kRounds = 7;
        int per = scripts / 4;
        // Sessions are opened first; only their scripts are timed.
        std::vector<std::unique_ptr<TlsClient>> sessions;
        for (int i = 0; i < kSessions; ++i) sessions.push_back(open_session(port, pki, 1001 + i, &ok));
        // The server's lock waits during the rounds: a thread that finds a mutex taken
        // waits in a futex call, which perf counts where it may (root, tracepoints).
        std::unique_ptr<brix::test::Process> perf;
        if (access("/usr/bin/perf", X_OK) == 0)
            perf = std::make_unique<brix::test::Process>(std::vector<std::string>{
                "/usr/bin/perf", "stat", "-x,", "-e", "syscalls:sys_enter_futex", "-p", std::to_string(server_pid)});
        // CPU per script in either form tells whether the 100 sessions wait on each
        // other (less CPU than wall time would allow) or each costs more in company.
        clockid_t server_clock;
        if (clock_getcpuclockid(server_pid, &server_clock) != 0) server_clock = CLOCK_PROCESS_CPUTIME_ID;
        CpuUse single_cpu{server_clock}, many_cpu{server_clock};
        double many_wall = 0;
        std::vector<double> singles, aggregates, ratios;
        for (int round = 0; round < kRounds && ok; ++round) {
            double single = 0;
            single_cpu.measure([&] { single = rate(sessions[0].get(), 1001, scripts, &ok); });
            std::vector<std::thread> clients;
            std::atomic<bool> all_ok{ok};
            auto t0 = Clock::now();
            many_cpu.measure([&] {
                for (int i = 0; i < kSessions; ++i)
                    clients.emplace_back([&, i] {
                        if (!sessions[i] || !run_scripts(*sessions[i], 1001 + i, per)) all_ok = false;
                    });
                for (auto& t : clients) t.join();
            });
            double wall = seconds_since(t0);
            many_wall += wall;
            double aggregate = kSessions * per / wall;
            ok = all_ok;
            singles.push_back(single);
            aggregates.push_back(aggregate);
            ratios.push_back(aggregate / single);
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[v.size() / 2];
        };
        std::printf(
            "100 sessions:  %.0f scripts/s in all, one session %.0f: %.2f x one session (medians of %d "
            "alternating rounds; target >= 1.80; 1.82 before this round)\n",
            median(aggregates), median(singles), median(ratios), kRounds);
        double one_n = static_cast<double>(kRounds) * scripts, many_n = static_cast<double>(kRounds) * kSessions * per;
        std::printf(
            "               CPU per script: one session %.1f us (server %.1f, client %.1f); 100 sessions %.1f us "
            "(server %.1f, clients %.1f), %.2f of 2 cores busy\n",
            (single_cpu.server + single_cpu.clients) / one_n, single_cpu.server / one_n, single_cpu.clients / one_n,
            (many_cpu.server + many_cpu.clients) / many_n, many_cpu.server / many_n, many_cpu.clients / many_n,
            (many_cpu.server + many_cpu.clients) / (many_wall * 1e6));
        if (!perf) return;
        perf->signal(SIGINT);
        perf->wait_exit(5000);
        const std::string& out = perf->output();
        size_t at = out.find(",syscalls:sys_enter_futex");
        if (at == std::string::npos) return;
        size_t from = out.rfind('\n', at);
        long futexes = std::atol(out.c_str() + (from == std::string::npos ? 0 : from + 1));
        double counted = static_cast<double>(kRounds) * (scripts + kSessions * per);
        std::printf("               lock waits in the server: %.2f futex calls per 1000 scripts (perf)\n",
                    1000.0 * futexes / counted);
    }

    // One session of `scripts` on the server in process pid (under callgrind): only the
    // scripts are counted, not the start, the handshake or a warm-up.
    void counted_session(int server_port, int pid, const char* what) {
        const int kWarmUp = 50;
        if (!wait_listening(server_port, 120000)) {
            std::fprintf(stderr, "%s: the server under callgrind does not listen\n", what);
            ok = false;
            return;
        }
        auto c = open_session(server_port, pki, 1001, &ok);
        // A pause after the first scripts lets the server do once, outside the count,
        // what it does a second after a session started (the heap trim) or idled.
        bool warm = c && run_scripts(*c, 1001, kWarmUp);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        if (!warm || !run_scripts(*c, 1001, kWarmUp) || !callgrind_control("-z", pid) ||
            !run_scripts(*c, 1001, scripts) || !callgrind_control("-d", pid)) {
            std::fprintf(stderr, "%s: the counted session failed\n", what);
            ok = false;
        }
    }

    void count_instructions(const std::string& brixd, const std::string& dir, const std::string& out,
                            const std::string& valgrind) {
        auto under_callgrind = [&](const std::string& name) {
            return std::vector<std::string>{valgrind, "--tool=callgrind", "--callgrind-out-file=" + out + name + ".out",
                                            "--log-file=" + out + name + ".log"};
        };
        {
            std::vector<std::string> argv = under_callgrind("plix");
            argv.insert(argv.end(), {brixd, dir});
            brix::test::Process server(argv, dir, {brix::test::kNoPcscd});
            counted_session(port, server.pid(), "brixd");
            server.signal(SIGTERM);
            server.wait_exit(60000);
        }
        int echo_port = brix::test::free_port();
        std::vector<std::string> argv = under_callgrind("echo");
        argv.insert(argv.end(), {self_path(), "--echo", std::to_string(echo_port), pki});
        brix::test::Process echo(argv, "/");
        counted_session(echo_port, echo.pid(), "echo");
    }

    void idle_memory(int server_pid) {
        const int kIdle = 500;
        // One session first, so the server has loaded all it needs before the count.
        std::vector<std::unique_ptr<TlsClient>> idle;
        idle.push_back(open_session(port, pki, 1001, &ok));
        long before = rss_kb(server_pid);
        for (int i = 0; i < kIdle && ok; ++i) {
            auto c = open_session(port, pki, 1001 + i % 100, &ok);
            if (c) idle.push_back(std::move(c));
        }
        // Idle: a second and more without a script.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        // A profiler can look at the idle server meanwhile (massif's detailed_snapshot
        // through vgdb, gdb's view of a thread's heap caches).
        if (const char* hold = getenv("PLIX_BENCH_IDLE_HOLD_S")) {
            std::printf("holding the idle sessions of pid %d for %s s\n", server_pid, hold);
            std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
        }
        long after = rss_kb(server_pid);
        long stacks, other;
        rss_split_kb(server_pid, &stacks, &other);
        std::printf("               thread stacks %ld KB resident, the rest %ld KB\n", stacks, other);
        std::printf(
            "500 sessions:  %ld KB resident before, %ld KB with them open: %.1f KB per idle session "
            "(target <= 32; 37.2 before this round)\n",
            before, after, static_cast<double>(after - before) / kIdle);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The baseline runs in a process of its own, as the server does.
    if (argc == 4 && std::strcmp(argv[1], "--echo") == 0) {
        EchoServer echo(argv[3], std::atoi(argv[2]));
        for (;;) pause();
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: plix_bench BRIXD [scripts] [one|many|idle|count OUTDIR VALGRIND]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string part = argc > 3 ? argv[3] : "";
    Bench b;
    b.scripts = argc > 2 ? std::atoi(argv[2]) : 2000;
    b.pki = brix::test::make_test_pki();
    char tmpl[] = "/tmp/brixbench.XXXXXX";
    std::string dir = std::string(mkdtemp(tmpl)) + "/";
    b.port = brix::test::free_port();
    std::ofstream(dir + "config.txt") << "is_external_grid no\ni2c_max_devices 100\ni2c_first_adr 1\n"
                                         "enable_tls_se no\nreader_verbose no\nplix_log no\n"
                                         // Hundreds of idle sessions of one user are measured.
                                         "max_sessions_per_user 0\n"
                                         // Nobody reads the server's console while it is measured.
                                         "system_console no\nsystem_console2 no\n"
                                         // Under callgrind a handshake takes seconds.
                                         "handshake_timeout 60000\n"
                                         "server_port 127.0.0.1:"
                                      << b.port << "\nca_file " << b.pki << "root.pem\ncert_file " << b.pki
                                      << "server.pem\nkey_file " << b.pki << "serverkey.pem\n";
    std::ofstream(dir + "users.txt") << "alice all\n";
    char brixd[4096];
    if (!realpath(argv[1], brixd)) {
        std::fprintf(stderr, "no program %s\n", argv[1]);
        return 1;
    }
    if (part == "count") {
        if (argc != 6) {
            std::fprintf(stderr, "usage: plix_bench BRIXD scripts count OUTDIR VALGRIND\n");
            return 2;
        }
        b.count_instructions(brixd, dir, std::string(argv[4]) + "/", argv[5]);
        return b.ok ? 0 : 1;
    }
    // The server is silent: the first connection (which retries) tells when it listens.
    brix::test::Process server({brixd, dir}, dir, {brix::test::kNoPcscd});
    if (part.empty() || part == "one") b.compare_with_echo();
    if (part.empty() || part == "many") b.concurrent_sessions(server.pid());
    if (part.empty() || part == "idle") b.idle_memory(server.pid());
    if (!b.ok) std::printf("** some answers were not the expected ones\n");
    return b.ok ? 0 : 1;
}
