// The console server as a user starts it: real process, real configuration directory.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/core/core_fixture.h"
#include "tests/core/process.h"
#include "tests/support/tls_client.h"

using brix_test::Process;
using brix_test::TempDir;

namespace {

TEST(ConsoleServer, ListsGridAndI2cSlotsAndStaysUntilStopped) {
    TempDir dir;
    dir.write("config.txt",
              "is_external_grid yes\ngrid_max_slots 3\ngrid_first_slot 1010\ni2c_max_devices 2\n"
              "i2c_first_adr 5 9\nenable_plix no\nenable_tls_se no\n");
    Process server({BRIX_CONSOLE_LIB, dir.path()}, dir.path());
    ASSERT_TRUE(server.wait_for("SEN= key009, AID= , for reader# 004\n", 5000)) << server.output();
    const std::string& out = server.output();
    for (const char* line : {"r#0 grid001\n", "r#1 grid002\n", "r#2 grid003\n", "r#3 i2c005\n", "r#4 i2c009\n",
                             "SEN= PLIX001, AID= 010203040500, for reader# 000\n",
                             "SEN= key005, AID= , for reader# 003\n"})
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
    dir.write("config/config.txt", "is_external_grid no\ni2c_max_devices 1\ni2c_first_adr 7\nenable_plix no\nenable_tls_se no\n");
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
    dir.write("config.txt",
              "is_external_grid no\ni2c_max_devices 1\ni2c_first_adr 5\nenable_tls_se no\n"
              "server_port 127.0.0.1:" +
                  std::to_string(port) + "\nca_file " + pki + "root.pem\ncert_file " + pki + "server.pem\nkey_file " +
                  pki + "serverkey.pem\ntrace_dir " + dir.path() + "\nsorvane_wait_end_time 100\n");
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

}  // namespace
