// The console server as a user starts it: real process, real configuration directory.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/core/core_fixture.h"
#include "tests/core/process.h"

using brix_test::Process;
using brix_test::TempDir;

namespace {

// Readers are numbered with the grid slots first and the I2C devices after them: three grid slots
// take 0 to 2, so addresses 5 and 9 become r#3 and r#4.
TEST(ConsoleServer, ListsGridAndI2cSlotsAndStaysUntilStopped) {
    TempDir dir;
    dir.write("config.txt",
              "is_external_grid yes\ngrid_max_slots 3\ngrid_first_slot 1010\ni2c_max_devices 2\n"
              "i2c_first_adr 5 9\nenable_plix no\nenable_tls_se no\n");
    Process server({BRIX_CONSOLE_LIB, dir.path()}, dir.path());
    // This line belongs to the last reader, so once it has arrived the lines checked below should
    // already be in the output.
    ASSERT_TRUE(server.wait_for("SEN= key009, AID= , for reader# 004\n", 5000)) << server.output();
    const std::string& out = server.output();
    for (const char* line : {"r#0 grid001\n", "r#1 grid002\n", "r#2 grid003\n", "r#3 i2c005\n", "r#4 i2c009\n",
                             "SEN= PLIX001, AID= 010203040500, for reader# 000\n",
                             "SEN= key005, AID= , for reader# 003\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // Both services off: the main loop only sleeps.
    EXPECT_FALSE(server.wait_for("Open_Sessions", 1500));
    // Not printing the session count could also mean a crash, so the process itself is checked
    // too.
    EXPECT_TRUE(server.running());
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(5000), 0);
    // The count is printed on the way out, so it is looked for after the exit.
    EXPECT_NE(server.output().find("Open_Sessions = 0\n"), std::string::npos);
}

// Started without an argument, the server reads config/ under its working directory, which is why
// that is set to the temporary one.
TEST(ConsoleServer, DefaultDirectoryAndRefusedPrefix) {
    TempDir dir;
    dir.write("config/config.txt", "");
    std::system(("mkdir -p " + dir.path() + "config").c_str());
    dir.write("config/config.txt", "is_external_grid no\ni2c_max_devices 1\ni2c_first_adr 7\nenable_plix no\nenable_tls_se no\n");
    Process server({BRIX_CONSOLE_LIB}, dir.path());
    ASSERT_TRUE(server.wait_for("r#0 i2c007\n", 5000)) << server.output();
    // SIGTERM must end the server as cleanly as SIGINT does in the test above.
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(5000), 0);

    // 128 characters are one too many. No signal is sent: the process has to give up by itself
    // with an error code.
    Process refused({BRIX_CONSOLE_LIB, std::string(128, 'd')}, dir.path());
    EXPECT_NE(refused.wait_exit(5000), 0);
    EXPECT_NE(refused.output().find("longer than 127"), std::string::npos);
}

}  // namespace
