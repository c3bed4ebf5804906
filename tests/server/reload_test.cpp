// SIGHUP under running sessions: brixd reads users.txt, the policy and filter files,
// the CA and the revocation list again. Open sessions keep what they were admitted
// with, new sessions and new selections get the new tables, a file that cannot be read
// as written keeps the old ones, and systemd hears of each step. Runs under
// ThreadSanitizer too (the server is instrumented there).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "tests/core/core_fixture.h"
#include "tests/support/plix_instance.h"
#include "tests/support/tls_client.h"

using brix::test::PlixInstance;
using brix::test::TempDir;
using brix::test::TlsClient;

namespace {

std::string g_pki;

// The socket a service manager gives a Type=notify service, as $NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~NotifySocket() { close(fd_); }
    std::string env() const { return "NOTIFY_SOCKET=" + path_; }
    // The next message, or "" when none comes within ms.
    std::string next(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return "";
        char buf[1024];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

private:
    std::string path_;
    int fd_ = -1;
};

class Reload : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_pki.empty()) g_pki = brix::test::make_test_pki();
    }
    void start(const std::vector<std::pair<std::string, std::string>>& files, const std::string& extra = "") {
        ASSERT_FALSE(g_pki.empty());
        brix::test::PlixInstanceOptions o;
        o.program = BRIXD;
        o.pki = g_pki;
        // The test reads the server's output only while it waits for a line: the reader
        // trace of hundreds of scripts would fill the pipe and hold every thread that
        // prints.
        o.extra_config = "reader_verbose no\n" + extra;
        o.files = files;
        o.env = {notify_.env()};
        std::string err;
        ASSERT_TRUE(server_.start(o, &err)) << err;
        ASSERT_EQ(notify_.next(5000), "READY=1");
    }
    std::unique_ptr<TlsClient> connect(const std::string& who) {
        auto c = std::make_unique<TlsClient>();
        std::string err;
        EXPECT_TRUE(c->connect(server_.port(), g_pki + "root.pem", g_pki + who + ".pem", g_pki + who + "key.pem", &err))
            << who << ": " << err;
        return c;
    }
    // One script, its reply.
    static std::string script(TlsClient& c, const std::string& lines) {
        if (!c.send("BEGIN\r\n" + lines + "END\r\n")) return "(not sent)";
        return c.read_reply(5000);
    }
    void write(const std::string& name, const std::string& text) {
        ASSERT_TRUE(brix::test::write_file(server_.dir() + "config/" + name, text));
    }
    // SIGHUP; the notices around it, READY=1 last.
    std::string reload() {
        server_.process().signal(SIGHUP);
        std::string first = notify_.next(5000);
        return first + "|" + notify_.next(5000);
    }

    TempDir dir_;
    NotifySocket notify_{dir_.path() + "notify"};
    PlixInstance server_;
};

TEST_F(Reload, UsersChangeUnderRunningSessions) {
    start({{"config/users.txt", "alice all\nbob all\n"}});
    auto bob_before = connect("bob");
    EXPECT_EQ(script(*bob_before, "POWERON 1005\r\n"), "BEGIN \r\n+008 001 SEID 1005 has been powered on\r\nEND\r\n");
    auto nobody_before = connect("nobody");
    EXPECT_EQ(script(*nobody_before, "POWERON 1006\r\n"), "BEGIN \r\n-408 001 POWERON invalid SEID (1006)\r\nEND\r\n");

    // alice keeps scripts going on her own slot while the tables are swapped under her.
    auto alice = connect("alice");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, scripts{0};
    std::thread busy([&] {
        for (int i = 0; i < 1000 && !stop; ++i) {
            std::string r = script(*alice, "POWERON 1006 APPEND\r\nAPDU 1006 00A4040000 APPEND\r\nSHUTDOWN 1006\r\n");
            if (r.find("+006 002 9000\r\n") == std::string::npos) ++wrong;
            ++scripts;
        }
    });
    write("users.txt", "alice all\nnobody all\n");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reload(), "RELOADING=1|STATUS=Serving\nREADY=1");
    while (scripts < 10 && wrong == 0) usleep(10000);
    stop = true;
    busy.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(server_.process().wait_for("Reload done: 2 users;", 3000)) << server_.process().output();

    // Open sessions keep what they were admitted with.
    EXPECT_EQ(script(*bob_before, "APDU 1005 00A4040000\r\n"), "BEGIN \r\n+006 001 9000\r\nEND\r\n");
    EXPECT_EQ(script(*nobody_before, "POWERON 1006\r\n"), "BEGIN \r\n-408 001 POWERON invalid SEID (1006)\r\nEND\r\n");
    // New sessions are admitted by the new users.txt.
    auto bob_after = connect("bob");
    EXPECT_EQ(script(*bob_after, "POWERON 1006\r\n"), "BEGIN \r\n-408 001 POWERON invalid SEID (1006)\r\nEND\r\n");
    auto nobody_after = connect("nobody");
    EXPECT_EQ(script(*nobody_after, "POWERON 1006\r\n"), "BEGIN \r\n+008 001 SEID 1006 has been powered on\r\nEND\r\n");
    EXPECT_TRUE(server_.process().wait_for("CN=nobody is connected (uid=1, ", 3000));

    server_.process().signal(SIGTERM);
    EXPECT_EQ(notify_.next(5000), "STOPPING=1");
}

// A users.txt that no longer reads as written, or a CA that cannot be loaded, leaves
// every table and certificate as it was, and says why.
TEST_F(Reload, FilesThatCannotBeReadKeepTheTablesInUse) {
    start({});
    write("users.txt", "alice all\nnobody\n");
    EXPECT_EQ(reload(), "RELOADING=1|STATUS=Reload refused: the configuration in use stays\nREADY=1");
    EXPECT_TRUE(server_.process().wait_for("** " + server_.dir() +
                                               "config/users.txt line 2: nobody: a name, then all "
                                               "or a SEID count; the rest of the file is not read\n",
                                           3000))
        << server_.process().output();
    EXPECT_TRUE(server_.process().wait_for("Reload refused: the users, policies and certificates in use stay", 3000));
    auto nobody = connect("nobody");
    EXPECT_EQ(script(*nobody, "POWERON 1005\r\n"), "BEGIN \r\n-408 001 POWERON invalid SEID (1005)\r\nEND\r\n");

    // The CA file is read again too: one that is gone refuses the reload.
    write("users.txt", "alice all\nnobody all\n");
    const std::string moved = g_pki + "root-moved.pem";
    ASSERT_EQ(rename((g_pki + "root.pem").c_str(), moved.c_str()), 0);
    std::string notices = reload();
    ASSERT_EQ(rename(moved.c_str(), (g_pki + "root.pem").c_str()), 0);
    EXPECT_EQ(notices, "RELOADING=1|STATUS=Reload refused: the configuration in use stays\nREADY=1");
    EXPECT_TRUE(server_.process().wait_for(
        "** PLIX server: cannot load ca_file " + g_pki + "root.pem: No such file or directory\n", 3000));
    auto still_nobody = connect("nobody");
    EXPECT_EQ(script(*still_nobody, "POWERON 1005\r\n"), "BEGIN \r\n-408 001 POWERON invalid SEID (1005)\r\nEND\r\n");
    // Mended, the same files are taken.
    EXPECT_EQ(reload(), "RELOADING=1|STATUS=Serving\nREADY=1");
    auto admitted = connect("nobody");
    EXPECT_EQ(script(*admitted, "POWERON 1005\r\n"), "BEGIN \r\n+008 001 SEID 1005 has been powered on\r\nEND\r\n");
}

// A selection made before a reload keeps the filter it was judged with; a selection
// made after it, in the same session, is judged by the new policy.
TEST_F(Reload, NewSelectionsUseTheNewPolicy) {
    start({{"config/1005.txt", "default no 1 alice:f1.txt\n"}, {"config/f1.txt", "FFFF0000 80CA0000\n"}});
    const std::string select = "APDU 1005 00A4040003112233\r\n";
    const std::string blocked = "BEGIN \r\n-706 001 APDU error, SEID 1005, APDU has been firewalled\r\nEND\r\n";
    const std::string passed = "BEGIN \r\n+006 001 9000\r\nEND\r\n";
    auto alice = connect("alice");
    EXPECT_EQ(script(*alice, "POWERON 1005 APPEND\r\n" + select),
              "BEGIN \r\n+008 001 SEID 1005 has been powered on\r\n+006 002 9000\r\nEND\r\n");
    EXPECT_EQ(script(*alice, "APDU 1005 80CA000000\r\n"), blocked);

    write("1005.txt", "default no 1 alice:f2.txt\n");
    write("f2.txt", "FFFF0000 80CB0000\n");
    EXPECT_EQ(reload(), "RELOADING=1|STATUS=Serving\nREADY=1");
    EXPECT_EQ(script(*alice, "APDU 1005 80CA000000\r\n"), blocked);
    EXPECT_EQ(script(*alice, "APDU 1005 80CB000000\r\n"), passed);
    EXPECT_EQ(script(*alice, select), passed);
    EXPECT_EQ(script(*alice, "APDU 1005 80CA000000\r\n"), passed);
    EXPECT_EQ(script(*alice, "APDU 1005 80CB000000\r\n"),
              "BEGIN \r\n-706 001 APDU error, SEID 1005, APDU has been firewalled\r\nEND\r\n");
}

// Sessions count for the user who opened them: a reload that swaps the rows of
// users.txt gives neither user the other's count, also when the sessions end later.
TEST_F(Reload, SessionLimitsFollowTheUserAcrossSwappedRows) {
    start({{"config/users.txt", "alice all\nbob all\n"}}, "max_sessions_per_user 2\n");
    auto served = [](TlsClient& c) { return script(c, "ECHO in\r\n") == "BEGIN \r\n+009 001 in\r\nEND\r\n"; };
    auto a1 = connect("alice");
    auto a2 = connect("alice");
    ASSERT_TRUE(served(*a1));
    ASSERT_TRUE(served(*a2));

    write("users.txt", "bob all\nalice all\n");
    ASSERT_EQ(reload(), "RELOADING=1|STATUS=Serving\nREADY=1");
    auto b1 = connect("bob");
    auto b2 = connect("bob");
    EXPECT_TRUE(served(*b1));
    EXPECT_TRUE(served(*b2));
    EXPECT_TRUE(connect("alice")->closed_by_peer(5000));
    EXPECT_TRUE(
        server_.process().wait_for("CN=alice (uid=1) has 2 sessions open, the limit of max_sessions_per_user\n", 3000))
        << server_.process().output();
    EXPECT_TRUE(connect("bob")->closed_by_peer(5000));
    EXPECT_TRUE(server_.process().wait_for("CN=bob (uid=0) has 2 sessions open", 3000)) << server_.process().output();

    // One of alice's sessions ends: her place comes back, none of bob's.
    ASSERT_TRUE(a1->send("BEGIN\r\nXEND\r\nEND\r\n"));
    EXPECT_TRUE(a1->closed_by_peer(5000));
    ASSERT_TRUE(server_.process().wait_for("PLIX session #1 (sid) closed", 5000)) << server_.process().output();
    auto a3 = connect("alice");
    EXPECT_TRUE(served(*a3));
    EXPECT_TRUE(connect("bob")->closed_by_peer(5000));
}

// crl_file is read again on reload: a client revoked since the start is refused at its
// next handshake, and the refusal names it; its open session goes on.
TEST_F(Reload, RevokedClientRefusedAfterReload) {
    const std::string ca = dir_.path();
    dir_.write("index.txt", "");
    dir_.write("crlnumber", "01\n");
    dir_.write("ca.cnf", "[ ca ]\ndefault_ca = test_ca\n[ test_ca ]\ndatabase = " + ca + "index.txt\ncrlnumber = " +
                             ca + "crlnumber\ncertificate = " + g_pki + "root.pem\nprivate_key = " + g_pki +
                             "rootkey.pem\ndefault_md = sha256\ndefault_crl_days = 3\n");
    const std::string openssl = "openssl ca -config " + ca + "ca.cnf ";
    ASSERT_EQ(std::system((openssl + "-gencrl -out " + ca + "crl.pem 2>/dev/null").c_str()), 0);
    start({{"config/users.txt", "alice all\nbob all\n"}}, "crl_file " + ca + "crl.pem\n");
    auto bob_before = connect("bob");
    EXPECT_EQ(script(*bob_before, "ECHO hi\r\n"), "BEGIN \r\n+009 001 hi\r\nEND\r\n");

    ASSERT_EQ(std::system((openssl + "-revoke " + g_pki + "bob.pem 2>/dev/null && " + openssl + "-gencrl -out " + ca +
                           "crl.pem 2>/dev/null")
                              .c_str()),
              0);
    EXPECT_EQ(reload(), "RELOADING=1|STATUS=Serving\nREADY=1");
    TlsClient bob_after;
    std::string err;
    EXPECT_FALSE(bob_after.connect(server_.port(), g_pki + "root.pem", g_pki + "bob.pem", g_pki + "bobkey.pem", &err) &&
                 bob_after.send("BEGIN\r\nEND\r\n") && !bob_after.read_reply(3000).empty());
    EXPECT_TRUE(server_.process().wait_for("  err 23:certificate revoked\n", 5000)) << server_.process().output();
    EXPECT_NE(server_.process().output().find("  subject  = /CN=bob\n"), std::string::npos);
    EXPECT_EQ(script(*bob_before, "POWERON 1005\r\n"), "BEGIN \r\n+008 001 SEID 1005 has been powered on\r\nEND\r\n");
    auto alice = connect("alice");
    EXPECT_EQ(script(*alice, "ECHO hi\r\n"), "BEGIN \r\n+009 001 hi\r\nEND\r\n");
}

// A restart goes on numbering sessions after the logs of the earlier run, of both
// services, and leaves those logs as they were.
TEST(Restart, KeepsTheLogsOfEarlierRuns) {
    if (g_pki.empty()) g_pki = brix::test::make_test_pki();
    ASSERT_FALSE(g_pki.empty());
    PlixInstance first;
    brix::test::PlixInstanceOptions o;
    o.program = BRIXD;
    o.pki = g_pki;
    std::string err;
    ASSERT_TRUE(first.start(o, &err)) << err;
    const std::string dir = first.dir();
    for (int i = 0; i < 2; ++i) {
        TlsClient c;
        ASSERT_TRUE(c.connect(first.port(), g_pki + "root.pem", g_pki + "alice.pem", g_pki + "alicekey.pem", &err));
        ASSERT_TRUE(c.send("BEGIN\r\nECHO run1\r\nXEND\r\nEND\r\n"));
        c.read_reply(5000);
        EXPECT_TRUE(c.closed_by_peer(5000));
    }
    ASSERT_TRUE(first.process().wait_for("PLIX session #2 (sid) closed", 5000)) << first.process().output();
    EXPECT_EQ(first.stop(), 0);
    auto read = [&](const std::string& name) {
        std::ifstream in(dir + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string log1 = read("plix_log_1.txt"), log2 = read("plix_log_2.txt");
    ASSERT_NE(log2.find("ECHO run1"), std::string::npos);
    ASSERT_TRUE(brix::test::write_file(dir + "sorvane_log_5.txt", "a relay session of the first run\r\n"));

    brix::test::Process second({BRIXD, dir + "config/"}, dir, {brix::test::kNoPcscd});
    ASSERT_TRUE(second.wait_for("PLIX server ready on port", 10000)) << second.output();
    TlsClient c;
    ASSERT_TRUE(c.connect(first.port(), g_pki + "root.pem", g_pki + "alice.pem", g_pki + "alicekey.pem", &err)) << err;
    ASSERT_TRUE(c.send("BEGIN\r\nECHO run2\r\nEND\r\n"));
    c.read_reply(5000);
    EXPECT_TRUE(second.wait_for("PLIX session #6 (sid) opened", 5000)) << second.output();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(5000), 0);
    EXPECT_NE(read("plix_log_6.txt").find("ECHO run2"), std::string::npos);
    EXPECT_EQ(read("plix_log_1.txt"), log1);
    EXPECT_EQ(read("plix_log_2.txt"), log2);
    EXPECT_EQ(read("sorvane_log_5.txt"), "a relay session of the first run\r\n");
}

struct Ctl {
    int status;
    std::string out;
};

// A shell command's exit status and standard output.
Ctl shell(const std::string& command) {
    Ctl r{-1, ""};
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) r.out += buf;
        const int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

// The fingerprint of the certificate a new connection to port is shown.
std::string served_fingerprint(int port) {
    return shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -cert " + g_pki + "alice.pem -key " +
                 g_pki +
                 "alice-plain.pem </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null")
        .out;
}

std::string file_fingerprint(const std::string& file) {
    return shell("openssl x509 -noout -fingerprint -sha256 -in " + file).out;
}

// A renewed server certificate is taken on SIGHUP: open sessions go on, new connections
// get the new certificate; a key that does not match keeps the pair in use.
TEST_F(Reload, RenewedCertificateWithoutARestart) {
    start({{"cert.pem", brix::test::read_file(g_pki + "server.pem")},
           {"key.pem", brix::test::read_file(g_pki + "serverkey.pem")}},
          "cert_file cert.pem\nkey_file key.pem\n");
    ASSERT_EQ(served_fingerprint(server_.port()), file_fingerprint(g_pki + "server.pem"));
    auto alice = connect("alice");
    EXPECT_EQ(script(*alice, "POWERON 1005\r\n"), "BEGIN \r\n+008 001 SEID 1005 has been powered on\r\nEND\r\n");

    ASSERT_TRUE(brix::test::write_file(server_.dir() + "cert.pem", brix::test::read_file(g_pki + "server-rsa.pem")));
    ASSERT_TRUE(brix::test::write_file(server_.dir() + "key.pem", brix::test::read_file(g_pki + "server-rsakey.pem")));
    EXPECT_EQ(reload(), "RELOADING=1|STATUS=Serving\nREADY=1");
    EXPECT_TRUE(server_.process().wait_for("new connections the server certificate read now", 5000));
    EXPECT_EQ(served_fingerprint(server_.port()), file_fingerprint(g_pki + "server-rsa.pem"));
    // The session that was open goes on, its slot still its own.
    EXPECT_EQ(script(*alice, "APDU 1005 00A4040000\r\n"), "BEGIN \r\n+006 001 9000\r\nEND\r\n");

    // A key of another certificate: the renewed pair stays in use, and the reload says why.
    ASSERT_TRUE(brix::test::write_file(server_.dir() + "cert.pem", brix::test::read_file(g_pki + "server.pem")));
    EXPECT_EQ(reload(), "RELOADING=1|STATUS=Serving\nREADY=1");
    EXPECT_TRUE(server_.process().wait_for("Reload: the server certificate in use stays", 5000))
        << server_.process().output();
    EXPECT_EQ(served_fingerprint(server_.port()), file_fingerprint(g_pki + "server-rsa.pem"));
}

// brixctl with its arguments; its output (standard output and error together).
Ctl brixctl(const std::string& args) {
    return shell(std::string(BRIXCTL) + " " + args + " 2>&1");
}

// The control socket: an operator lists the sessions, powers off a slot after an
// alert, ends a session, reloads and drains, all without a restart.
TEST_F(Reload, ControlSocketActsOnSessions) {
    const std::string ctl = dir_.path() + "ctl";
    start({{"config/users.txt", "alice all\nbob all\n"}}, "control_socket " + ctl + "\n");
    const std::string s = "-s " + ctl + " ";
    auto alice = connect("alice");
    EXPECT_EQ(script(*alice, "POWERON 1005\r\n"), "BEGIN \r\n+008 001 SEID 1005 has been powered on\r\nEND\r\n");
    auto bob = connect("bob");
    EXPECT_EQ(script(*bob, "POWERON 1006\r\n"), "BEGIN \r\n+008 001 SEID 1006 has been powered on\r\nEND\r\n");

    Ctl r = brixctl(s + "sessions");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("plix    alice"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("plix    bob"), std::string::npos) << r.out;
    r = brixctl(s + "--json sessions");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"service\":\"plix\",\"user\":\"alice\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"slots\":[0]"), std::string::npos) << r.out;

    // After an alert: the slot that stays powered is powered off; its session loses it.
    r = brixctl(s + "power-off 1005");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(script(*alice, "APDU 1005 00A4040000\r\n").find("-"), std::string::npos);

    // A session ended by the operator is closed, and its slot powered off.
    r = brixctl(s + "--json sessions");
    const size_t bob_at = r.out.find("\"user\":\"bob\"");
    ASSERT_NE(bob_at, std::string::npos) << r.out;
    const size_t sid_at = r.out.rfind("\"sid\":", bob_at);
    const std::string bob_sid = r.out.substr(sid_at + 6, r.out.find(',', sid_at) - sid_at - 6);
    r = brixctl(s + "end " + bob_sid);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(bob->closed_by_peer(5000));
    EXPECT_TRUE(server_.process().wait_for(" secure elements has been powered off", 5000));

    // Refusals: no such session, an unknown request.
    EXPECT_EQ(brixctl(s + "end 999999").status, 1);
    r = brixctl(s + "restart");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("unknown request"), std::string::npos) << r.out;

    EXPECT_EQ(brixctl(s + "reload").status, 0);
    EXPECT_EQ(notify_.next(5000), "RELOADING=1");

    // A drain closes the listener; the open session runs on.
    r = brixctl(s + "drain");
    EXPECT_EQ(r.status, 0) << r.out;
    bool refused = false;
    for (int i = 0; i < 50 && !refused; ++i) {
        TlsClient late;
        refused = !late.connect_raw(server_.port());
        if (!refused) usleep(100000);
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(script(*alice, "POWERON 1006\r\n"), "BEGIN \r\n+008 001 SEID 1006 has been powered on\r\nEND\r\n");
}

}  // namespace
