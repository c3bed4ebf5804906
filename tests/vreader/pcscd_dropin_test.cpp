// A card behind pcscd (sesim behind vpcd), served by brixd over PLIX, reached through
// the drop-in by unmodified PC/SC programs: opensc-tool names the card and shows its
// ATR exactly as it does on pcscd directly, and pyscard sees pcsc-lite's states and
// codes. Skipped where a program is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/pcscd_env.h"
#include "tests/support/plix_instance.h"
#include "tests/support/process.h"
#include "tests/support/tls_client.h"
#include "tests/vreader/pty_peer.h"

namespace {

const char kOpensc[] = "/usr/bin/opensc-tool";
// Debian's interpreter, where python3-pyscard installs.
const char kPython[] = "/usr/bin/python3";

// Each test gets its own brixd in front of pcscd and a cardconfig.txt with three kinds of reader:
// one with a card, a SEID that is refused, and an address without a server. The programs run as
// child processes, so the environment decides per process which library they load. SetUp runs
// before a test body can skip, so brixd has to start even where the tools are not installed.
class DropinOverPcscd : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = brix::test::make_test_pki();
        ASSERT_FALSE(pki_.empty());
        brix::test::PlixInstanceOptions o;
        o.program = BRIXD;
        o.pki = pki_;
        o.server_cert = "server-rsa";
        // The PC/SC reader alone, so that it is SEID 0.
        o.extra_config = "i2c_max_devices 0\n";
        o.pcscd = true;
        std::string err;
        ASSERT_TRUE(server_.start(o, &err)) << err;
        // Nothing is started on this port, so a connect to it finds no server. The address is kept
        // because the pyscard test looks for it in the output.
        closed_ = "127.0.0.1:" + std::to_string(brix::test::free_port());
        // The order of the seid lines is the order in which the programs list the readers, so "-r
        // 0" in the opensc test means the first one. pki_ is joined directly to the file names and
        // so has to end with a slash.
        ASSERT_TRUE(dir_.write("cardconfig.txt", "seid " + server_.address() + "/0\nseid " + server_.address() +
                                                     "/77\nseid " + closed_ + "/0\nca " + pki_ + "root.pem\ncert " +
                                                     pki_ + "alice.pem\nkey " + pki_ +
                                                     "alicekey.pem\npassword vimbor\nrtimeout 2000\n"));
    }
    // Goes only to the children that are to use the drop-in. The direct runs are started without
    // it, which makes them the reference to compare with.
    std::vector<std::string> dropin_env() const {
        std::vector<std::string> env = {"LD_LIBRARY_PATH=" VREADER_DROPIN_DIR,
                                        "BRIX_CARDCONFIG=" + dir_.file("cardconfig.txt"), brix::test::kNoPcscd};
        return env;
    }
    std::string pki_;
    brix::test::PlixInstance server_;
    brix::test::TempDir dir_;
    std::string closed_;
};

// The lines of opensc-tool's output that name the card and show its ATR (not the
// library's trace on stderr, which names readers).
std::string card_lines(const std::string& out) {
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        // A last line without a newline ends with the text; at then becomes size + 1 and the loop
        // stops. That line still gets a newline in the result.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        const bool trace = line.rfind("reader ", 0) == 0 || line.rfind("remote reader ", 0) == 0;
        // These two lines carry the reader's name, which differs between pcscd and the drop-in, so
        // they cannot take part in the comparison. "Using reader with a card: X\n3b:06\n" leaves
        // "3b:06\n".
        if (!trace && line.find("Using reader") == std::string::npos && line.find("Connecting") == std::string::npos)
            kept += line + "\n";
        at = end + 1;
    }
    return kept;
}

TEST_F(DropinOverPcscd, OpenscSeesTheSameCardAsOnPcscd) {
#ifdef BRIX_SANITIZE
    GTEST_SKIP() << "an instrumented library cannot load into an uninstrumented program";
#endif
    if (access(kOpensc, X_OK) != 0) GTEST_SKIP() << "opensc-tool is not installed (package opensc)";
    // Directly on pcscd, while no session of brixd holds the card.
    brix::test::Process direct({kOpensc, "-r", brix::test::kVirtualReader, "-a", "-n"});
    ASSERT_EQ(direct.wait_exit(20000), 0) << direct.output();
    const std::string expected = card_lines(direct.output());
    // Without an ATR in the reference, two outputs that both lack one would compare equal below.
    ASSERT_NE(expected.find("3b:"), std::string::npos) << direct.output();

    brix::test::Process through({kOpensc, "-r", "0", "-a", "-n"}, "", dropin_env());
    ASSERT_EQ(through.wait_exit(20000), 0) << through.output();
    EXPECT_EQ(card_lines(through.output()), expected) << through.output();

    // The readers without a card say so.
    brix::test::Process list({kOpensc, "-l"}, "", dropin_env());
    EXPECT_EQ(list.wait_exit(20000), 0) << list.output();
    const std::string& out = list.output();
    size_t present = out.find(server_.address() + "/0");
    size_t refused = out.find(server_.address() + "/77");
    ASSERT_NE(present, std::string::npos) << out;
    ASSERT_NE(refused, std::string::npos) << out;
    // opensc-tool prints the card column before the reader's name, so the "Yes" of the first
    // reader is searched backwards from its name, and the "No" of a later row forwards.
    EXPECT_NE(out.rfind("Yes", present), std::string::npos) << out;
    EXPECT_NE(out.find("No ", present), std::string::npos) << out;
}

TEST_F(DropinOverPcscd, PyscardSeesPcscLiteStatesAndCodes) {
#ifdef BRIX_SANITIZE
    GTEST_SKIP() << "an instrumented library cannot load into an uninstrumented program";
#endif
    // The import runs in a child of its own: a missing module shows as an exit code other than 0
    // and skips the test instead of failing it.
    if (access(kPython, X_OK) != 0 ||
        brix::test::Process({kPython, "-c", "import smartcard.scard"}).wait_exit(20000) != 0)
        GTEST_SKIP() << "pyscard is not installed (package python3-pyscard)";
    // Prints one row per reader: name, state, ATR and connect code. A timeout of 0 with
    // SCARD_STATE_UNAWARE asks for the state as it is now, and SCARD_STATE_CHANGED is masked out
    // so that the bare state is compared. The mask on hr turns a negative Python integer into the
    // unsigned form, such as 0x8010000c.
    const std::string script =
        "from smartcard.scard import *\n"
        "from smartcard.util import toHexString\n"
        "hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)\n"
        "hr, readers = SCardListReaders(ctx, [])\n"
        "for r in readers:\n"
        "    hr, states = SCardGetStatusChange(ctx, 0, [(r, SCARD_STATE_UNAWARE)])\n"
        "    state = states[0][1] & ~SCARD_STATE_CHANGED\n"
        "    hr, card, proto = SCardConnect(ctx, r, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)\n"
        "    print(r, hex(state), toHexString(states[0][2]), hex(hr & 0xFFFFFFFF))\n"
        "    if hr == SCARD_S_SUCCESS:\n"
        "        hr, name, st, proto, atr = SCardStatus(card)\n"
        "        print('status', toHexString(atr))\n"
        "        SCardDisconnect(card, SCARD_LEAVE_CARD)\n";
    ASSERT_TRUE(dir_.write("scan.py", script));
    // The reference ATR, read through pcscd itself. The reader is found by the start of its name,
    // since pcsc-lite appends numbers to it; with no match the [0] raises and the exit code fails
    // the assertion below. This process has ended before the script connects through brixd.
    brix::test::Process direct({kPython, "-c",
                                "from smartcard.System import readers\nfrom smartcard.util import toHexString\n"
                                "c = [r for r in readers() if r.name.startswith('" +
                                    std::string(brix::test::kVirtualReader) +
                                    "')][0].createConnection()\nc.connect()\nprint(toHexString(c.getATR()))\n"});
    ASSERT_EQ(direct.wait_exit(20000), 0) << direct.output();
    std::string atr = direct.output().substr(0, direct.output().find('\n'));
    ASSERT_FALSE(atr.empty());

    brix::test::Process run({kPython, dir_.file("scan.py")}, "", dropin_env());
    ASSERT_EQ(run.wait_exit(30000), 0) << run.output();
    // A reader without a card has an empty ATR, which leaves two spaces between the state and the
    // code in its row.
    const std::string& out = run.output();
    // SCARD_STATE_PRESENT, the card's ATR, and the connect succeeds.
    EXPECT_NE(out.find(server_.address() + "/0 0x20 " + atr + " 0x0\nstatus " + atr + "\n"), std::string::npos) << out;
    // SCARD_STATE_EMPTY, SCARD_E_NO_SMARTCARD.
    EXPECT_NE(out.find(server_.address() + "/77 0x10  0x8010000c\n"), std::string::npos) << out;
    // SCARD_STATE_UNAVAILABLE, SCARD_E_NO_SERVICE.
    EXPECT_NE(out.find(closed_ + "/0 0x8  0x8010001d\n"), std::string::npos) << out;
}

}  // namespace

// The environment has to be registered before RUN_ALL_TESTS, which sets it up ahead of every
// fixture, so it is in place when SetUp starts brixd. GoogleTest takes ownership of the pointer.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new brix::test::PcscdEnvironment("name card01\n"));
    return RUN_ALL_TESTS();
}
