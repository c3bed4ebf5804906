// Unmodified pcsc-lite programs reach a serial reader through pcsc-dropin/: a C
// program linked with -lpcsclite, and pcsc-tools' pcsc_scan when it is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/vreader/pty_peer.h"

namespace {

using brix::test::PtyPeer;

struct RunResult {
    int status = -1;  // exit code, or -1 when it did not end by itself
    std::string out;
};

// Runs argv with the drop-in on the library path, stdout and stderr captured, killed
// after `limit_ms`.
RunResult run_with_dropin(const std::vector<std::string>& argv, const std::string& config, const std::string& ports,
                          int limit_ms) {
    brix::test::Process p(
        argv, "",
        {std::string("LD_LIBRARY_PATH=") + VREADER_DROPIN_DIR, "BRIX_CARDCONFIG=" + config, "BRIX_PORT_DIR=" + ports});
    RunResult res;
    int status = p.wait_exit(limit_ms);
    res.status = status == -1000 || status < -128 ? -1 : status;
    res.out = p.output();
    return res;
}

// A mode-0 device on COM4 of a private port folder.
class DropinTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = std::make_unique<PtyPeer>([](const std::string& line) -> std::optional<std::string> {
            if (line == "A 00A4040000") return std::string("6A82\r\n");
            return std::string("OK\r\n");
        });
        ASSERT_TRUE(peer_->ok());
        ASSERT_TRUE(dir_.link("COM4", peer_->slave_path()));
        ASSERT_TRUE(dir_.write("cardconfig.txt", "seid COM4/dropin\nseid h:1/remote\n"));
    }
    brix::test::TempDir dir_;
    std::unique_ptr<PtyPeer> peer_;
};

TEST_F(DropinTest, PcscLiteProgramUsesTheVirtualReaders) {
    RunResult r = run_with_dropin({VREADER_PCSC_CLIENT}, dir_.file("cardconfig.txt"), dir_.dir(), 20000);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("reader: COM4/dropin\nreader: h:1/remote\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("present: 1\nevent ATR: 3B 07 43 4F 4D 58 30 30 31\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("handle: 2048 protocol: 2\n"), std::string::npos) << r.out;
    // 84: SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC, a card that is in and ready.
    EXPECT_NE(r.out.find("status: COM4/dropin 84\nATR: 3B 07 43 4F 4D 58 30 30 31\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("response: 6A 82\n"), std::string::npos) << r.out;
    EXPECT_EQ(peer_->lines(), (std::vector<std::string>{"echo", "on2", "A 00A4040000", "off"}));
}

TEST_F(DropinTest, PcscScanListsTheCard) {
#ifdef BRIX_SANITIZE
    GTEST_SKIP() << "an instrumented library cannot load into an uninstrumented program";
#endif
    const char* scan = "/usr/bin/pcsc_scan";
    if (access(scan, X_OK) != 0) GTEST_SKIP() << "pcsc-tools is not installed";
    RunResult r = run_with_dropin({scan, "-c", "-n"}, dir_.file("cardconfig.txt"), dir_.dir(), 10000);
    EXPECT_NE(r.out.find("COM4/dropin"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3B 07 43 4F 4D 58 30 30 31"), std::string::npos) << r.out;
}

}  // namespace
