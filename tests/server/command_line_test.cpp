// The command lines of the programs as an operator types them: --help and --version
// start nothing, a named configuration that is not there stops the start, and -t lists
// every mistake of a configuration with the file it is in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/core/core_fixture.h"
#include "tests/support/process.h"
#include "tests/support/tls_client.h"

using brix::test::Process;
using brix::test::TempDir;

namespace {

struct Ran {
    int status;
    std::string out, err;
};

// Runs argv in cwd with no display and no pcscd, and gives back its two output
// streams apart; a program that has not ended within 10 s is killed (status -1000).
Ran run(const std::vector<std::string>& argv, const TempDir& cwd) {
    std::vector<std::string> sh = {"/bin/sh", "-c",
                                   "unset DISPLAY WAYLAND_DISPLAY NOTIFY_SOCKET; exec \"$0\" \"$@\" 2>stderr.txt"};
    sh.insert(sh.end(), argv.begin(), argv.end());
    Process p(sh, cwd.path(), {brix::test::kNoPcscd});
    Ran r;
    r.status = p.wait_exit(10000);
    r.out = p.output();
    r.err = cwd.read("stderr.txt");
    return r;
}

bool listening(int port) {
    int fd = brix::test::connect_loopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

struct Program {
    const char* path;
    const char* name;
    const char* usage;  // how its usage text begins
};

const std::vector<Program>& programs() {
    static const std::vector<Program> all = {
        {BRIXD, "brixd", "Usage: brixd "},
        {BRIX_CONSOLE_LIB, "brix_console_lib", "Usage: brix_console_lib "},
#ifdef BRIX_WINDOW_PROGRAM
        {BRIX_WINDOW_PROGRAM, "brix", "Usage: brix "},
#endif
        {SESIM, "sesim", "usage: sesim "},
        {SIGN, "sign", "Usage: sign "},
        {SERIALPROBE, "serialprobe", "Usage: serialprobe "},
        {SENMAP, "senmap", "Usage: senmap "},
    };
    return all;
}

// Each program answers the two words on standard output with status 0 and starts
// nothing, even where the word would otherwise be a configuration prefix (the servers)
// or a search word (serialprobe). The working directory holds a configuration that
// would serve PLIX on a free port.
TEST(ProgramWords, HelpAndVersionStartNothing) {
    TempDir cwd;
    const int port = brix::test::free_port();
    std::system(("mkdir -p " + cwd.path() + "config").c_str());
    cwd.write("config/config.txt", "enable_tls_se no\nserver_port 127.0.0.1:" + std::to_string(port) + "\n");
    for (const Program& p : programs()) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--help"}, {"--version"}, {"--version", "config/"}}) {
            SCOPED_TRACE(std::string(p.name) + " " + args[0]);
            std::vector<std::string> argv = {p.path};
            argv.insert(argv.end(), args.begin(), args.end());
            Ran r = run(argv, cwd);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            if (args[0] == "--help")
                EXPECT_EQ(r.out.rfind(p.usage, 0), 0u) << r.out;
            else
                EXPECT_EQ(r.out, std::string(p.name) + " " + BRIX_VERSION + "\n");
            EXPECT_FALSE(listening(port));
        }
    }
}

// A configuration named on the command line must be there: the start stops with the
// path it tried and why. The directory may be named with or without its slash.
TEST(ServerCommandLine, NamedConfigurationMustBeThere) {
    TempDir cwd;
    std::system(("mkdir -p " + cwd.path() + "cfg " + cwd.path() + "empty").c_str());
    cwd.write("cfg/config.txt",
              "is_external_grid no\ni2c_max_devices 1\ni2c_first_adr 5\nenable_plix no\nenable_tls_se no\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"/etc/brixx/"}, 1, "brixd: cannot read /etc/brixx/config.txt: No such file or directory\n"},
        {{"empty"}, 1, "brixd: cannot read empty/config.txt: No such file or directory\n"},
        {{"cfg/", "extra"},
         2,
         "brixd: one configuration directory at most: extra\nbrixd: --help shows the command line\n"},
        {{"-x"}, 2, "brixd: unknown option: -x\nbrixd: --help shows the command line\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv = {BRIXD};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Ran r = run(argv, cwd);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    for (const char* dir : {"cfg", "cfg/"}) {
        SCOPED_TRACE(dir);
        Process server({BRIX_CONSOLE_LIB, dir}, cwd.path(), {brix::test::kNoPcscd});
        EXPECT_TRUE(server.wait_for("r#0 i2c005\n", 5000)) << server.output();
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait_exit(5000), 0);
    }
    // brixd says when pcscd is not there, rather than serving nothing in silence.
    Process server({BRIXD, "cfg/"}, cwd.path(), {brix::test::kNoPcscd});
    EXPECT_TRUE(server.wait_for(
        "** PC/SC: the PC/SC service (pcscd) cannot be reached: no reader of this host is served\n", 5000))
        << server.output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(5000), 0);
}

// Configuration mistakes found by -t: each is named with its file (and line), the
// status is 1, and nothing is started. The certificates are checked as the PLIX
// server loads them.
TEST(ConfigCheck, MistakesAreNamedWithTheirFile) {
    const std::string pki = brix::test::make_test_pki();
    ASSERT_FALSE(pki.empty());
    TempDir cwd;
    const int port = brix::test::free_port();
    const std::string d = cwd.path() + "config/";
    const std::string good = "enable_tls_se no\nserver_port 127.0.0.1:" + std::to_string(port) + "\nca_file " + pki +
                             "root.pem\ncert_file " + pki + "server.pem\nkey_file " + pki + "serverkey.pem\n";
    // What has run out: a server certificate that expired yesterday, and a CRL past its
    // next update.
    const std::string ca_conf = cwd.path() + "ca.cnf";
    cwd.write("index.txt", "");
    cwd.write("crlnumber", "01\n");
    cwd.write("ca.cnf", "[ ca ]\ndefault_ca = c\n[ c ]\ndatabase = " + cwd.path() +
                            "index.txt\ncrlnumber = " + cwd.path() + "crlnumber\ncertificate = " + pki +
                            "root.pem\nprivate_key = " + pki + "rootkey.pem\ndefault_md = sha256\n");
    ASSERT_EQ(std::system(("cd " + cwd.path() + " && openssl req -new -key " + pki +
                           "server-plain.pem -subj /CN=localhost -out old.csr 2>/dev/null && openssl x509 -req -in "
                           "old.csr -CA " +
                           pki + "root.pem -CAkey " + pki +
                           "rootkey.pem -days -1 -out old.pem 2>/dev/null && openssl ca -config ca.cnf -gencrl "
                           "-crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z -out old-crl.pem "
                           "2>/dev/null")
                              .c_str()),
              0);
    // The key's pass phrase in a file of its own: only its owner may read it.
    cwd.write("pass-owner.txt", "vimbor\n");
    cwd.write("pass-group.txt", "vimbor\n");
    ASSERT_EQ(chmod((cwd.path() + "pass-owner.txt").c_str(), 0600), 0);
    ASSERT_EQ(chmod((cwd.path() + "pass-group.txt").c_str(), 0640), 0);
    struct Case {
        const char* what;
        std::string config;                 // config.txt; "-" for none
        std::string users = "alice all\n";  // users.txt
        std::string policy;                 // 0.txt when not empty
        int status;
        std::string message;  // a line of the output
    };
    const Case cases[] = {
        {"good", good, "alice all\n", "", 0, "brixd: the configuration in " + d + " is good\n"},
        {"missing config.txt", "-", "alice all\n", "", 1,
         "brixd: cannot read " + d + "config.txt: No such file or directory\n"},
        {"misspelt key", good + "Server_timeout 5\n", "alice all\n", "", 1,
         "** " + d + "config.txt line 6: unknown key Server_timeout ignored\n"},
        {"tab", "server_timeout\t5 x\n" + good, "alice all\n", "", 1,
         "** " + d + "config.txt line 1: tab between key and value (use blanks), line ignored\n"},
        {"flag", good + "enable_plix YES\n", "alice all\n", "", 1,
         "** " + d + "config.txt line 6: enable_plix YES is read as no (only yes is true)\n"},
        {"bad port", good + "server_port 127.0.0.1:70000\n", "alice all\n", "", 1,
         "** " + d + "config.txt line 6: server_port 127.0.0.1:70000: the port is not from 1 to 65535\n"},
        {"missing certificate", good + "cert_file " + pki + "nothere.pem\n", "alice all\n", "", 1,
         "** PLIX server: cannot load cert_file " + pki + "nothere.pem: No such file or directory\n"},
        // A relative name is read in the working directory, and named as that file.
        {"missing certificate, relative name", good + "cert_file ./nothere.pem\n", "alice all\n", "", 1,
         "** PLIX server: cannot load cert_file " + cwd.path() + "nothere.pem: No such file or directory\n"},
        {"missing key", good + "key_file " + pki + "nothere.pem\n", "alice all\n", "", 1,
         "** PLIX server: cannot load key_file " + pki + "nothere.pem: No such file or directory\n"},
        {"mismatched key", good + "key_file " + pki + "alicekey.pem\n", "alice all\n", "", 1,
         "** PLIX server: key_file " + pki + "alicekey.pem does not match cert_file " + pki + "server.pem\n"},
        {"wrong pass phrase", good + "password nimbor\n", "alice all\n", "", 1,
         "** PLIX server: cannot load key_file " + pki +
             "serverkey.pem: cannot decrypt it: wrong pass phrase (password)\n"},
        {"missing CA", good + "ca_file " + pki + "nothere.pem\n", "alice all\n", "", 1,
         "** PLIX server: cannot load ca_file " + pki + "nothere.pem: No such file or directory\n"},
        {"CRL that is no CRL", good + "crl_file " + pki + "root.pem\n", "alice all\n", "", 1,
         "** PLIX server: cannot load crl_file " + pki + "root.pem: no start line\n"},
        {"CRL of every CA", good + "crl_file " + pki + "chain.crl\n", "alice all\n", "", 0,
         "brixd: the configuration in " + d + " is good\n"},
        // A CA without a CRL refuses every client under it: each is named.
        {"root without a CRL", good + "crl_file " + pki + "inter.crl\n", "alice all\n", "", 1,
         "** " + pki + "inter.crl: no CRL of the CA /CN=Test Root: every client whose chain passes it is refused\n"},
        {"intermediate without a CRL", good + "ca_file " + pki + "cas.pem\ncrl_file " + pki + "root.crl\n",
         "alice all\n", "", 1,
         "** " + pki +
             "root.crl: no CRL of the CA /CN=Test Intermediate: every client whose chain passes it is refused\n"},
        {"time with a unit it does not know", good + "handshake_timeout 5h\n", "alice all\n", "", 1,
         "** " + d +
             "config.txt line 6: handshake_timeout 5h is not a time (milliseconds, or a number with ms, s or m), "
             "ignored\n"},
        {"number out of its range", good + "max_handshakes -5\n", "alice all\n", "", 1,
         "** " + d + "config.txt line 6: max_handshakes -5 is out of range (1 to 100000), ignored\n"},
        {"time with a unit", good + "server_timeout 600s\n", "alice all\n", "", 0,
         "brixd: the configuration in " + d + " is good\n"},
        {"expired server certificate", good + "cert_file " + cwd.path() + "old.pem\n", "alice all\n", "", 1,
         "** PLIX server: cert_file " + cwd.path() + "old.pem: expired on "},
        {"CRL past its next update", good + "crl_file " + cwd.path() + "old-crl.pem\n", "alice all\n", "", 1,
         "** PLIX server: crl_file " + cwd.path() +
             "old-crl.pem: past its next update since 2020-02-01 00:00:00 UTC\n"},
        {"one port for both services", good + "enable_tls_se yes\nserver_port2 0.0.0.0:" + std::to_string(port) + "\n",
         "alice all\n", "", 1,
         "** " + d + "config.txt: server_port and server_port2 both listen on port " + std::to_string(port) +
             ": the second cannot start\n"},
        {"status port out of range", good + "status_port 127.0.0.1:99999\n", "alice all\n", "", 1,
         "** " + d + "config.txt line 6: status_port 127.0.0.1:99999: the port is not from 1 to 65535\n"},
        {"trace_dir that is not there", good + "trace_dir /nonexistent/logs/\n", "alice all\n", "", 1,
         "** " + d +
             "config.txt: trace_dir /nonexistent/logs/ is not a directory: sessions will run without their "
             "logs\n"},
        {"key given twice", good + "server_timeout 5s\nserver_timeout 6s\n", "alice all\n", "", 1,
         "** " + d + "config.txt line 7: server_timeout given again (first on line 6): this line wins\n"},
        {"pass phrase from its file", good + "password nimbor\npassword_file " + cwd.path() + "pass-owner.txt\n",
         "alice all\n", "", 0, "brixd: the configuration in " + d + " is good\n"},
        {"pass-phrase file that its group may read", good + "password_file " + cwd.path() + "pass-group.txt\n",
         "alice all\n", "", 1,
         "** " + d + "config.txt line 6: password_file: the pass-phrase file " + cwd.path() +
             "pass-group.txt has mode 0640: only its owner may have access to it"},
        {"users.txt line", good, "alice all\nbob two 1\n", "", 1,
         "** " + d + "users.txt line 2: bob: a name, then all or a SEID count; the rest of the file is not read\n"},
        {"missing filter", good, "alice all\n", "default no 1 alice:f1.txt\n", 1,
         "** " + d + "f1.txt: cannot be read (No such file or directory): " + d +
             "0.txt line 1 leaves alice without a filter\n"},
        {"unknown user in a policy", good, "alice all\n", "// who\ndefault no 1 alicia\n", 1,
         "** " + d + "0.txt line 2: user alicia is not in users.txt, skipped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::system(("rm -rf " + d + " && mkdir " + d).c_str());
        if (c.config != "-") cwd.write("config/config.txt", c.config);
        cwd.write("config/users.txt", c.users);
        if (!c.policy.empty()) cwd.write("config/0.txt", c.policy);
        Ran r = run({BRIXD, "-t", d}, cwd);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_EQ(c.status == 0, r.err.empty()) << r.err;
        EXPECT_FALSE(listening(port));
    }
    // -T shows what the files amount to, defaults included, and no pass phrase.
    std::system(("rm -rf " + d + " && mkdir " + d).c_str());
    std::system(("cp " + pki + "root.pem " + cwd.path()).c_str());
    std::string relative_ca = good;
    relative_ca.replace(relative_ca.find("ca_file " + pki), 8 + pki.size(), "ca_file ");
    cwd.write("config/config.txt", relative_ca + "server_timeout 2m\n");
    cwd.write("config/users.txt", "alice all\n");
    for (const char* word : {"-T", "--dump-config"}) {
        Ran r = run({BRIXD, word, d}, cwd);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& line :
             {std::string("\nserver_timeout 120000\n"), std::string("\nhandshake_timeout 5000\n"),
              std::string("\nenable_tls_se no\n"), std::string("\npassword (set, not shown)\n"),
              std::string("\nstatus_port (empty)\n"), "\nca_file " + cwd.path() + "root.pem\n"})
            EXPECT_NE(("\n" + r.out).find(line), std::string::npos) << line << r.out;
        EXPECT_EQ(r.out.find("vimbor"), std::string::npos);
    }
    // Without a directory -t checks ./config/, like a start; --check-config is the same.
    std::system(("rm -rf " + d + " && mkdir " + d).c_str());
    cwd.write("config/config.txt", good);
    for (const char* word : {"-t", "--check-config"}) {
        Ran r = run({BRIX_CONSOLE_LIB, word}, cwd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "brix_console_lib: the configuration in ./config/ is good\n");
    }
}

}  // namespace
