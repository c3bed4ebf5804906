// senmap as a program, against the project's servers (I2C slots, SENs from sen_
// files), against peers that fail in each way a host can, and against a HAProxy's
// runtime API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/plix_instance.h"
#include "tests/support/quiet_peer.h"
#include "tests/support/tls_client.h"
#include "tests/tools/haproxy_rig.h"
#include "tests/tools/tool_run.h"
#include "tools/senmap/names.h"

namespace {

using brix::test::read_file;
using brix::test::RunResult;
using brix::test::write_file;

const char kHeader[] = "# SEN -> backend, written by senmap\n";

class Senmap : public ::testing::Test {
protected:
    // One PKI for the suite: making it takes seconds.
    static void SetUpTestSuite() { pki_ = brix::test::make_test_pki(); }
    static void TearDownTestSuite() { std::system(("rm -rf '" + pki_ + "'").c_str()); }

    void SetUp() override {
        ASSERT_FALSE(pki_.empty());
        write_file(scratch_.file("pass"), "vimbor\n");
        map_ = scratch_.file("sen.map");
    }

    // A brixd with one I2C slot per SEN file text in `sens` (SEIDs 1005, 1006, ...).
    void start_host(brix::test::PlixInstance* host, const std::vector<std::string>& sens, const std::string& extra = "",
                    bool ipv6 = false) {
        brix::test::PlixInstanceOptions o;
        o.program = BRIXD;
        o.pki = pki_;
        o.ipv6 = ipv6;
        std::string addresses;
        for (size_t i = 0; i < sens.size(); ++i) {
            addresses += " " + std::to_string(5 + i);
            o.files.push_back({"config/sen_" + std::to_string(1005 + i) + ".txt", sens[i] + "\n"});
        }
        o.extra_config =
            "i2c_max_devices " + std::to_string(sens.size()) + "\ni2c_first_adr" + addresses + "\n" + extra;
        std::string err;
        ASSERT_TRUE(host->start(o, &err)) << err;
    }

    RunResult senmap(const std::vector<std::string>& hosts, const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv = {SENMAP_PROGRAM,
                                         "--ca",
                                         pki_ + "root.pem",
                                         "--cert",
                                         pki_ + "alice.pem",
                                         "--key",
                                         pki_ + "alicekey.pem",
                                         "--pass-file",
                                         scratch_.file("pass"),
                                         "--map",
                                         map_};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.insert(argv.end(), hosts.begin(), hosts.end());
        return brix::test::run(argv);
    }

    static std::string at(const std::string& backend, int port) {
        return backend + "=127.0.0.1:" + std::to_string(port);
    }

    static std::string pki_;
    brix::test::TempDir scratch_;
    std::string map_;
};

std::string Senmap::pki_;

// Only plain host names become keys: a SEN that would end a map line or a runtime
// command early, or start a comment, is refused by name; a name two hosts carry
// stays with the host listed first; a disabled element is not routed.
TEST_F(Senmap, MapHoldsThePlainNamesOfEveryHostOnce) {
    brix::test::PlixInstance a, b;
    start_host(&a, {"tls-a.1_x A000000001544C53", "x;clear 0102", "#c", "off 01"});
    start_host(&b, {"tls-a.1_x", "tlsb", "a\\b", "Tls-A.1_x"});
    RunResult r = senmap({at("hostA", a.port()), at("hostB", b.port())}, {"-v"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(map_), std::string(kHeader) + "tls-a.1_x hostA\ntlsb hostB\nTls-A.1_x hostB\n");
    for (const char* line : {"senmap: hostA: SEN \"x;clear\" is not a plain host name; left out\n",
                             "senmap: hostA: SEN \"#c\" is not a plain host name; left out\n",
                             "senmap: hostB: SEN \"a\\x5Cb\" is not a plain host name; left out\n",
                             "senmap: tls-a.1_x is served by hostA and hostB; hostA keeps it\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    // Four slots; the server lists other names of them too.
    EXPECT_NE(r.out.find("hostA (127.0.0.1:" + std::to_string(a.port()) + "): "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" SEIDs; names: tls-a.1_x\n"), std::string::npos) << r.out;
}

// A host on IPv6, written in brackets, beside one on IPv4.
TEST_F(Senmap, HostsOnEitherFamily) {
    brix::test::PlixInstance a, b;
    start_host(&a, {"tlsa"});
    start_host(&b, {"tlsb"}, "", true);
    RunResult r = senmap({at("hostA", a.port()), "hostB=" + b.address()}, {"-v"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(map_), std::string(kHeader) + "tlsa hostA\ntlsb hostB\n");
    EXPECT_NE(r.out.find("hostB ([::1]:" + std::to_string(b.port()) + "): "), std::string::npos) << r.out;
}

// Every way a host can fail, next to a host that answers: each failure is named on
// stderr, the failed hosts' earlier names leave the map, the good host's are written.
TEST_F(Senmap, AFailedHostLosesItsNamesAndTheOthersAreWritten) {
    brix::test::PlixInstance good, strict;
    start_host(&good, {"good1"});
    // This host trusts another CA, so it refuses the operator's certificate.
    start_host(&strict, {"strict1"}, "ca_file " + pki_ + "rogue.pem\n");
    brix::test::QuietPeer silent_tcp(pki_, {brix::test::QuietPeer::Mode::kSilentTcp});
    brix::test::QuietPeer silent_tls(pki_, {brix::test::QuietPeer::Mode::kSilentTls});
    brix::test::QuietPeer babbler(pki_, {brix::test::QuietPeer::Mode::kAnswerAll});
    const int nobody = brix::test::free_port();
    struct Case {
        std::string backend;
        int port;
        std::string message;
    } cases[] = {
        {"closed", nobody, "connection refused (no PLIX server at this port)"},
        {"strict", strict.port(),
         "the host ended the handshake (tlsv1 alert unknown ca): it may not accept this client certificate"},
        {"mute", silent_tcp.port(), "no connection or handshake within 700 ms"},
        {"quiet", silent_tls.port(), "no answer to LIST within 700 ms"},
        {"babbler", babbler.port(), "GET-SEN 9000 answered \"9000\""},
    };
    std::string old = kHeader;
    std::vector<std::string> hosts = {at("good", good.port())};
    for (const Case& c : cases) {
        old += c.backend + "1 " + c.backend + "\n";
        hosts.push_back(at(c.backend, c.port));
    }
    write_file(map_, old);
    RunResult r = senmap(hosts, {"--timeout", "700"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(read_file(map_), std::string(kHeader) + "good1 good\n");
    for (const Case& c : cases) {
        std::string line = "senmap: " + c.backend + " (127.0.0.1:" + std::to_string(c.port) + "): " + c.message +
                           "; its names are left out of the map\n";
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    }
}

// With no host answering, the map stays as it was: an operator's wrong certificate
// must not empty the routing of every host.
TEST_F(Senmap, NoHostAnsweringLeavesTheMapAlone) {
    brix::test::PlixInstance strict;
    start_host(&strict, {"strict1"}, "ca_file " + pki_ + "rogue.pem\n");
    const std::string old = std::string(kHeader) + "strict1 strict\n";
    write_file(map_, old);
    RunResult r = senmap({at("strict", strict.port()), at("closed", brix::test::free_port())});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("senmap: no host answered; " + map_ + " is left as it was\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(map_), old);
}

// Words from the command line that would reach the map or a runtime command are
// checked before any host is asked.
TEST_F(Senmap, RefusesArgumentsThatCouldNotBeWrittenSafely) {
    const std::string good = "hostA=127.0.0.1:1";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"host A=127.0.0.1:1"}, "\"host A=127.0.0.1:1\" is not BACKEND=HOST:PORT"},
        {{"a;b=127.0.0.1:1"}, "\"a;b=127.0.0.1:1\" is not BACKEND=HOST:PORT"},
        {{"hostA=127.0.0.1"}, "\"hostA=127.0.0.1\" is not BACKEND=HOST:PORT"},
        {{"--socket", "/tmp/s", "--map-name", "m; del map", good}, "the map name \"m; del map\" cannot go into"},
        {{"--timeout", "5", good}, "--timeout takes milliseconds from 100 to 3600000"},
        {{}, "give from 1 to 256 hosts"},
    };
    write_file(map_, "kept\n");
    for (const Case& c : cases) {
        RunResult r = senmap(c.args);
        EXPECT_EQ(r.code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    RunResult r = brix::test::run({SENMAP_PROGRAM, "--map", map_, good});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--ca, --cert, --key and --map are required"), std::string::npos) << r.err;
    // The key's pass phrase is missing: the credentials do not load, nothing is asked.
    r = brix::test::run({SENMAP_PROGRAM, "--ca", pki_ + "root.pem", "--cert", pki_ + "alice.pem", "--key",
                         pki_ + "alicekey.pem", "--map", map_, good});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("the CA, client certificate or key could not be loaded"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(map_), "kept\n");
    r = brix::test::run({SENMAP_PROGRAM, "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Usage: senmap ", 0), 0u) << r.out;
}

// The push makes HAProxy's map what the hosts said: a new name added, a name that
// moved host changed, a name no host serves any longer removed; no reload.
TEST_F(Senmap, PushBringsARunningHaproxyToTheNewMap) {
    if (brix::test::haproxy_program().empty()) GTEST_SKIP() << "haproxy is not installed";
    brix::test::HaproxyRig haproxy;
    std::string err;
    ASSERT_TRUE(haproxy.start(scratch_.dir(), {{"hostA", 1}, {"hostB", 2}}, &err)) << err;
    for (const char* entry : {"moved hostB", "gone hostA", "kept hostA"})
        ASSERT_EQ(haproxy.command(std::string("add map ") + haproxy.map_path() + " " + entry), "\n");
    brix::test::PlixInstance a;
    start_host(&a, {"moved", "new", "kept"});
    map_ = haproxy.map_path();
    RunResult r = senmap({at("hostA", a.port())}, {"--socket", haproxy.socket_path(), "-v"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("pushed to " + haproxy.socket_path() + ": 1 added, 1 changed, 1 removed\n"), std::string::npos)
        << r.out;
    std::string shown = haproxy.command("show map " + haproxy.map_path());
    for (const char* entry : {" moved hostA\n", " new hostA\n", " kept hostA\n"})
        EXPECT_NE(shown.find(entry), std::string::npos) << entry << shown;
    EXPECT_EQ(shown.find("gone"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("hostB"), std::string::npos) << shown;

    // A map HAProxy does not know stops the push with HAProxy's own words; the file
    // is written all the same.
    r = senmap({at("hostA", a.port())}, {"--socket", haproxy.socket_path(), "--map-name", "/no/such.map"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("HAProxy answered \"Unknown map identifier"), std::string::npos) << r.err;
}

// The words a hostile host could send that the project's servers never would: every
// character that ends a map line, starts a comment or separates runtime commands.
TEST(SenmapNames, OnlyPlainHostNamesBecomeMapKeys) {
    for (const char* good : {"tls01", "A.b-c_9", "fifteen-chars-x"}) EXPECT_TRUE(senmap::is_map_key(good)) << good;
    for (const char* bad : {"", "sixteen-chars-xy", "a b", "a\tb", "a\nb", "a\rb", "#a", "a;b", "a\\b", "a/b", "a:b",
                            "a%b", "caf\xC3\xA9"})
        EXPECT_FALSE(senmap::is_map_key(bad)) << senmap::printable(bad);
    EXPECT_FALSE(senmap::is_backend_name("b;del map x"));
    EXPECT_TRUE(senmap::is_map_name("/etc/haproxy/brix-sen.map"));
    EXPECT_TRUE(senmap::is_map_name("#12"));
    for (const char* bad : {"", "#", "#1a", "/m ap", "/m;ap", "/map\n"}) EXPECT_FALSE(senmap::is_map_name(bad)) << bad;
    EXPECT_EQ(senmap::printable("a\nb\x01"
                                "c",
                                80),
              "a\\x0Ab\\x01c");
    EXPECT_EQ(senmap::printable(std::string(100, 'x'), 4), "xxxx...");
}

TEST(SenmapNames, GetSenAnswersAndListAnswers) {
    struct Case {
        const char* text;
        bool ok;
        const char* sen;
        const char* aid;
    } cases[] = {
        {"tls01 [AID= default]", true, "tls01", ""},
        {"tls01 [AID= A000000001544C53]", true, "tls01", "A000000001544C53"},
        {"off [AID= 01]", true, "off", "01"},
        {"tls01 [AID= ]", false, "", ""},
        {"tls01 [AID= XYZ]", false, "", ""},
        {"tls01 [AID= default", false, "", ""},
        {" [AID= default]", false, "", ""},
        {"9000", false, "", ""},
        {"a b [AID= default]", true, "a b", ""},  // parsed, then refused as a key
    };
    for (const Case& c : cases) {
        std::string sen, aid;
        EXPECT_EQ(senmap::parse_get_sen(c.text, &sen, &aid), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(sen, c.sen) << c.text;
        EXPECT_EQ(aid, c.aid) << c.text;
    }
    std::vector<std::string> seids;
    std::string bad;
    EXPECT_TRUE(senmap::split_list("0 1  999 ", 3, &seids, &bad));
    EXPECT_EQ(seids, (std::vector<std::string>{"0", "1", "999"}));
    EXPECT_FALSE(senmap::split_list("0 1 2 3", 3, &seids, &bad));
    EXPECT_EQ(bad, "3");
    EXPECT_FALSE(senmap::split_list("0 a\tb", 3, &seids, &bad));
    EXPECT_EQ(bad, "a\tb");
    EXPECT_FALSE(senmap::split_list(std::string(64, 's'), 3, &seids, &bad));
}

}  // namespace
