// pcsc-tools' scriptor, unmodified, on the drop-in library: APDUs from a script file
// to sesim behind a serial reader. Skipped where scriptor is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/vreader/pty_peer.h"

namespace {

TEST(Scriptor, SendsItsApdusToASerialReader) {
#ifdef BRIX_SANITIZE
    GTEST_SKIP() << "an instrumented library cannot load into an uninstrumented program";
#endif
    const char* scriptor = "/usr/bin/scriptor";
    if (access(scriptor, X_OK) != 0) GTEST_SKIP() << "scriptor is not installed (package pcsc-tools)";
    brix::test::TempDir dir;
    ASSERT_TRUE(dir.write("sesim.conf", "name card01\ndata 80CA0101 48656C6C6F\ndata 80CA0102 576F726C64\n"));
    brix::test::Process sesim({SESIM, "--config", dir.file("sesim.conf"), "--serial", dir.file("COM3")});
    ASSERT_TRUE(sesim.wait_for("sesim: serial device at", 10000)) << sesim.output();
    ASSERT_TRUE(dir.write("cardconfig.txt", "seid 127.0.0.1:9/elsewhere\nseid COM3/card\n"));
    ASSERT_TRUE(dir.write("apdus", "80 CA 01 01 00\n80CA010200\n"));

    brix::test::Process run({scriptor, "-r", "COM3/card", dir.file("apdus")}, "",
                            {"LD_LIBRARY_PATH=" VREADER_DROPIN_DIR, "BRIX_CARDCONFIG=" + dir.file("cardconfig.txt"),
                             "BRIX_PORT_DIR=" + dir.dir(), brix::test::kNoPcscd});
    EXPECT_EQ(run.wait_exit(20000), 0) << run.output();
    const std::string& out = run.output();
    EXPECT_NE(out.find("COM3/card"), std::string::npos) << out;
    // Each answer follows its own command, in order.
    size_t first = out.find("> 80 CA 01 01 00\n< 48 65 6C 6C 6F 90 00");
    size_t second = out.find("< 57 6F 72 6C 64 90 00");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second) << out;
}

}  // namespace
