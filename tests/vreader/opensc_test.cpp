// An unmodified PC/SC program (opensc-tool) on the drop-in library: it lists the
// virtual readers and exchanges an APDU with sesim on a serial reader. Skipped where
// opensc-tool is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/process.h"
#include "tests/vreader/pty_peer.h"

namespace {

std::string find_tool() {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        std::string path = std::string(dir) + "opensc-tool";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

TEST(OpenscTool, ListsTheVirtualReadersAndReachesSesim) {
    std::string tool = find_tool();
    if (tool.empty()) GTEST_SKIP() << "opensc-tool is not installed (package opensc)";
    brix::test::TempDir dir;
    ASSERT_TRUE(dir.write("sesim.conf", "name card01\ndata 80CA0101 48656C6C6F\n"));
    brix::test::Process sesim({SESIM, "--config", dir.file("sesim.conf"), "--serial", dir.file("COM1")});
    ASSERT_TRUE(sesim.wait_for("sesim: serial device at", 10000)) << sesim.output();
    ASSERT_TRUE(dir.write("cardconfig.txt", "seid COM1/card\nseid 127.0.0.1:9/elsewhere\n"));
    std::vector<std::string> env = {"LD_LIBRARY_PATH=" VREADER_DROPIN_DIR,
                                    "BRIX_CARDCONFIG=" + dir.file("cardconfig.txt"), "BRIX_PORT_DIR=" + dir.dir()};
#ifdef SANITIZER_PRELOAD
    env.push_back(SANITIZER_PRELOAD);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");  // the tool's own allocations are not ours to judge
#endif

    brix::test::Process list({tool, "-l"}, "", env);
    EXPECT_EQ(list.wait_exit(20000), 0) << list.output();
    EXPECT_NE(list.output().find("COM1/card"), std::string::npos) << list.output();
    EXPECT_NE(list.output().find("127.0.0.1:9/elsewhere"), std::string::npos) << list.output();

    brix::test::Process apdu({tool, "-r", "0", "-s", "80:CA:01:01:00"}, "", env);
    EXPECT_EQ(apdu.wait_exit(20000), 0) << apdu.output();
    EXPECT_NE(apdu.output().find("48 65 6C 6C 6F"), std::string::npos) << apdu.output();
    EXPECT_NE(apdu.output().find("SW1=0x90, SW2=0x00"), std::string::npos) << apdu.output();
}

}  // namespace
