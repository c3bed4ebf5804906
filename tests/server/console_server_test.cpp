// The console server as a user starts it: real process, real configuration directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/core/core_fixture.h"
#include "tests/support/process.h"
#include "tests/support/tls_client.h"

using brix::test::Process;
using brix::test::TempDir;

namespace {

// A console server with one I2C slot and the PLIX service on port over the test PKI.
std::string plix_config(const std::string& pki, int port) {
    return "is_external_grid no\ni2c_max_devices 1\ni2c_first_adr 5\nenable_tls_se no\nsorvane_wait_end_time 100\n"
           "server_port 127.0.0.1:" +
           std::to_string(port) + "\nca_file " + pki + "root.pem\ncert_file " + pki + "server.pem\nkey_file " + pki +
           "serverkey.pem\n";
}

TEST(ConsoleServer, ListsGridAndI2cSlotsAndStaysUntilStopped) {
    TempDir dir;
    dir.write("config.txt",
              "is_external_grid yes\ngrid_max_slots 3\ngrid_first_slot 1010\ni2c_max_devices 2\n"
              "i2c_first_adr 5 9\nenable_plix no\nenable_tls_se no\n");
    Process server({BRIX_CONSOLE_LIB, dir.path()}, dir.path());
    ASSERT_TRUE(server.wait_for("SEN= key009, AID= , for reader# 004\n", 5000)) << server.output();
    const std::string& out = server.output();
    for (const char* line :
         {"r#0 grid001\n", "r#1 grid002\n", "r#2 grid003\n", "r#3 i2c005\n", "r#4 i2c009\n",
          "SEN= PLIX001, AID= 010203040500, for reader# 000\n", "SEN= key005, AID= , for reader# 003\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // Both services off: the main loop only sleeps.
    EXPECT_FALSE(server.wait_for("Open_Sessions", 1500));
    EXPECT_TRUE(server.running());
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(5000), 0);
    EXPECT_NE(server.output().find("Open_Sessions = 0\n"), std::string::npos);
}

TEST(ConsoleServer, DefaultDirectoryAndRefusedPrefix) {
    TempDir dir;
    dir.write("config/config.txt", "");
    std::system(("mkdir -p " + dir.path() + "config").c_str());
    dir.write("config/config.txt",
              "is_external_grid no\ni2c_max_devices 1\ni2c_first_adr 7\nenable_plix no\nenable_tls_se no\n");
    Process server({BRIX_CONSOLE_LIB}, dir.path());
    ASSERT_TRUE(server.wait_for("r#0 i2c007\n", 5000)) << server.output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(5000), 0);

    Process refused({BRIX_CONSOLE_LIB, std::string(128, 'd')}, dir.path());
    EXPECT_NE(refused.wait_exit(5000), 0);
    EXPECT_NE(refused.output().find("longer than 127"), std::string::npos);
}

// A policy file named after a SEID that only enumeration creates is enforced, under
// that SEID and under the other names of the same slot.
TEST(ConsoleServer, PolicyOfAnEnumerationSeidRefusesItsAid) {
    const std::string pki = brix::test::make_test_pki();
    ASSERT_FALSE(pki.empty());
    TempDir dir;
    const int port = brix::test::free_port();
    dir.write("config.txt", plix_config(pki, port) + "trace_dir " + dir.path() + "\n");
    dir.write("users.txt", "alice all\n");
    dir.write("0.txt", "A000000151 no 0\n");  // nobody selects this AID on slot 0
    Process server({BRIX_CONSOLE_LIB, dir.path()}, dir.path());
    ASSERT_TRUE(server.wait_for("PLIX server ready on port 127.0.0.1:", 10000)) << server.output();

    brix::test::TlsClient c;
    std::string err;
    ASSERT_TRUE(c.connect(port, pki + "root.pem", pki + "alice.pem", pki + "alicekey.pem", &err)) << err;
    for (const char* seid : {"0", "1005", "999"}) {
        SCOPED_TRACE(seid);
        const std::string s = seid;
        ASSERT_TRUE(c.send("BEGIN\r\nPOWERON " + s + " APPEND\r\nAPDU " + s + " 00A4040003112233\r\nEND\r\n"));
        std::string reply = c.read_reply(5000);
        EXPECT_NE(reply.find("+006 002 9000"), std::string::npos) << reply;
        ASSERT_TRUE(c.send("BEGIN\r\nAPDU " + s + " 00A4040005A000000151\r\nEND\r\n"));
        reply = c.read_reply(5000);
        EXPECT_NE(reply.find("-706 001 SELECT error, SEID " + s + ", invalid AID, APDU has been firewalled"),
                  std::string::npos)
            << reply;
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(5000), 0);
}

// When standard output is the journal (JOURNAL_STREAM names it), every line carries its
// priority for journald: errors, warnings, notices, and the slots' reader trace.
TEST(ConsoleOutput, JournalLinesCarryTheirPriority) {
    TempDir dir;
    std::system(("mkdir -p " + dir.path() + "config").c_str());
    dir.write("config/config.txt",
              "is_external_grid no\ni2c_max_devices 1\ni2c_first_adr 7\nenable_plix no\nenable_tls_se no\n"
              "bogus 1\nmax_handshakes -5\nreader_verbose yes\n");
    Process server(
        {"/bin/sh", "-c", "exec >out.txt; JOURNAL_STREAM=$(stat -L -c %d:%i out.txt) exec \"$0\"", BRIX_CONSOLE_LIB},
        dir.path());
    std::string out;
    for (int i = 0; i < 100 && out.find("r#0 i2c007") == std::string::npos; ++i) {
        usleep(50000);
        out = dir.read("out.txt");
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(5000), 0);
    out = dir.read("out.txt");
    for (const char* line :
         {"<6>r#0 i2c007\n", "<4>** ./config/config.txt line 6: unknown key bogus ignored\n",
          "<3>** ./config/config.txt line 7: max_handshakes -5 is out of range (1 to 100000), "
          "ignored\n",
          "<7>Reader i2c007 is powered on...\n",
          "<6>brix_console_lib " BRIX_VERSION " starting: configuration ./config/; PLIX off, relay off, status off\n",
          "<6>Stopping: 0 open sessions get up to 60000 ms to end\n", "<6>Open_Sessions = 0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // The same output to a file that is not the journal is as designed.
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_EQ(out[at], '<') << out.substr(at, nl - at);
}

// Sessions never wait on a console nobody reads: with standard output a full pipe,
// verbose sessions go on, and what could not be written is counted, not waited for.
TEST(ConsoleOutput, StalledOutputNeverStallsSessions) {
    const std::string pki = brix::test::make_test_pki();
    ASSERT_FALSE(pki.empty());
    TempDir dir;
    const int port = brix::test::free_port();
    dir.write("config.txt", plix_config(pki, port) + "plix_log no\nplix_verbose yes\nreader_verbose yes\n");
    dir.write("users.txt", "alice all\n");
    // The reading end of the pipe is held by a process that never reads.
    Process server(
        {"/bin/sh", "-c", "mkfifo out; (exec sleep 120 <out) & echo $! >sleeper.pid; exec \"$0\" \"$1\" >out",
         BRIX_CONSOLE_LIB, dir.path()},
        dir.path());
    brix::test::TlsClient probe;
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = probe.connect_raw(port);
        if (!up) usleep(50000);
    }
    ASSERT_TRUE(up);
    // Each session prints its lines and the reader trace of its APDUs: far more than a
    // pipe holds.
    const std::string script = "BEGIN\r\nPOWERON 0 APPEND\r\n" + [] {
        std::string apdus;
        for (int k = 0; k < 20; ++k) apdus += "APDU 0 00A4040000\r\nECHO " + std::string(200, 'x') + "\r\n";
        return apdus;
    }() + "POWEROFF 0 APPEND\r\nEND\r\n";
    for (int session = 0; session < 40; ++session) {
        SCOPED_TRACE(session);
        brix::test::TlsClient c;
        std::string err;
        ASSERT_TRUE(c.connect(port, pki + "root.pem", pki + "alice.pem", pki + "alicekey.pem", &err)) << err;
        ASSERT_TRUE(c.send(script));
        const std::string reply = c.read_reply(5000);
        ASSERT_NE(reply.find("POWEROFF"), std::string::npos) << reply;
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10000), 0);
    std::system(("kill $(cat " + dir.path() + "sleeper.pid) 2>/dev/null").c_str());
}

}  // namespace
