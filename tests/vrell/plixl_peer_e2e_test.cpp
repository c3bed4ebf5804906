// vrell with its identity module behind sesim's PLIXL peer, all real processes on
// loopback: the chained remote session of `vrell -c -H rim`, and the reader layer of
// HW 0 (cardconfig.txt) under mode im.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/vrell/process.h"
#include "vrell/testvectors.h"

namespace {

// The main server's PSK lives in the module; the PLIXL peer has a PSK of its own.
const std::string kPsk = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kPeerPsk = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0";

using brix::test::Child;

using brix::test::wait_until;

using brix::test::accepts;

using brix::test::shell;

// sesim with the identity module for AID `aid` behind its PLIXL peer on `port`.
bool start_peer(Child* sesim, int port, const std::string& aid, const std::string& pin) {
    return sesim->start({SESIM, "--plixl-tcp", std::to_string(port), "--plixl-psk", kPeerPsk, "--im-applet", aid,
                         "--im-psk", kPsk, "--im-pin", pin}) &&
           wait_until([&] { return accepts(port); });
}

std::vector<std::string> main_server() {
    return {"-nocert",
            "-psk",
            kPsk,
            "-psk_identity",
            "Client_identity",
            "-groups",
            "P-256",
            "-ciphersuites",
            "TLS_AES_128_GCM_SHA256",
            "-rev"};
}

std::vector<std::string> chained_client(int main_port, int peer_port, const std::string& rpin) {
    return {VRELL_PROGRAM, "-c",          "-p", std::to_string(main_port),
            "-S",          "test",        "-l", "aesgcm",
            "-H",          "rim",         "-H", "rp" + std::to_string(peer_port),
            "-H",          "rSim01",      "-H", "rpsk" + kPeerPsk,
            "-H",          "rpin" + rpin, "-H", "*hello"};
}

// The main session's binder and derivation come from the module behind the PLIXL
// peer; vrell itself holds only the peer's PSK.
TEST(PlixlPeerChain, MainSessionCompletesThroughTheRemoteModule) {
    int peer_port = brix::test::free_port();
    Child sesim;
    ASSERT_TRUE(start_peer(&sesim, peer_port, "010203040800", "12345678"));
    brix::test::OpensslServer srv;
    ASSERT_TRUE(srv.start(main_server()));
    brix::test::RunResult r = brix::test::run(chained_client(srv.port(), peer_port, "12345678"));
    srv.stop();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Using Identity Module over PLIXL\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TxNet: A 00A4040006010203040800\r\nRxNet: 9000\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TLS1.3 Disconnected from im01\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Send: hello\r\nRecv: olleh\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("3132333435363738"), std::string::npos) << r.out;
}

// A wrong PIN (the peer's module answers 63Cx) or a peer PSK that does not match
// ends the run before the main session is tried.
TEST(PlixlPeerChain, WrongPinOrPeerPskStopsBeforeTheMainSession) {
    int peer_port = brix::test::free_port();
    Child sesim;
    ASSERT_TRUE(start_peer(&sesim, peer_port, "010203040800", "1234"));
    brix::test::OpensslServer srv;
    ASSERT_TRUE(srv.start(main_server()));
    brix::test::RunResult wrong_pin = brix::test::run(chained_client(srv.port(), peer_port, "9999"));
    std::vector<std::string> args = chained_client(srv.port(), peer_port, "1234");
    args[15] = "rpsk" + std::string(64, '7');
    brix::test::RunResult wrong_psk = brix::test::run(args);
    brix::test::RunResult right = brix::test::run(chained_client(srv.port(), peer_port, "1234"));
    srv.stop();
    EXPECT_EQ(wrong_pin.code, 1) << wrong_pin.out;
    EXPECT_NE(wrong_pin.out.find("TLS1.3 Disconnected from im01\n"), std::string::npos) << wrong_pin.out;
    EXPECT_EQ(wrong_pin.out.find("ConnectTo: test@"), std::string::npos) << wrong_pin.out;
    EXPECT_EQ(wrong_psk.code, 1) << wrong_psk.out;
    EXPECT_NE(wrong_psk.out.find("TLS1.3 Connexion Failed with im01\n"), std::string::npos) << wrong_psk.out;
    // The peer goes on serving, and the right PIN resets the module's count.
    EXPECT_EQ(right.code, 0) << right.out << right.err;
    EXPECT_NE(right.out.find("Recv: olleh\n"), std::string::npos) << right.out;
}

std::string cardconfig(int peer_port) {
    return "* the identity module behind sesim's PLIXL peer\n"
           "psk -h 127.0.0.1 -p " +
           std::to_string(peer_port) + " -S im01 -H psk" + kPeerPsk + "\n";
}

std::string s_client(int port, const std::string& input) {
    return shell("(echo " + input + "; sleep 2) | timeout 20 openssl s_client -quiet -psk " + kPsk +
                 " -psk_identity Client_identity -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 "
                 "-connect 127.0.0.1:" +
                 std::to_string(port) + " 2>&1");
}

// Mode im with HW 0: each handshake's module operations go through the reader of
// cardconfig.txt to the module behind the PLIXL peer.
TEST(ReaderLayerProgram, ImServerWelcomesOpensslThroughTheReaderLayer) {
    brix::test::TempDir tmp("/tmp/vrell-plixl-");
    std::string dir = tmp.dir();
    ASSERT_FALSE(dir.empty());
    int peer_port = brix::test::free_port();
    Child sesim;
    ASSERT_TRUE(start_peer(&sesim, peer_port, "010203040500", "4711"));
    std::ofstream(dir + "/cardconfig.txt") << cardconfig(peer_port);
    int port = brix::test::free_port();
    Child vrell;
    ASSERT_TRUE(
        vrell.start({VRELL_PROGRAM, "im", "-H", "im", "-H", "pin4711", "-p", std::to_string(port)}, dir, dir + "/log"));
    ASSERT_TRUE(wait_until([&] { return accepts(port); })) << brix::test::read_file(dir + "/log");
    std::string first = s_client(port, "hello vrell");
    std::string second = s_client(port, "hello again");
    EXPECT_NE(first.find("Welcome on board"), std::string::npos) << first << brix::test::read_file(dir + "/log");
    EXPECT_NE(second.find("Welcome on board"), std::string::npos) << second;
    std::string log = brix::test::read_file(dir + "/log");
    EXPECT_NE(log.find("SCardConnectA\nTLS1.3 Connection Opened\nSCardStatusA\nAtr: 3B 04 69 6D 30 31 \n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("34373131"), std::string::npos) << log;
}

// docs/vrell.md's example as written: mode im's module is in a reader of
// cardconfig.txt (HW 0) without any word saying so, and the server prints its
// handshake hashes.
TEST(ReaderLayerProgram, ImServerDefaultsToTheReaderLayer) {
    brix::test::TempDir tmp("/tmp/vrell-plixl-");
    std::string dir = tmp.dir();
    ASSERT_FALSE(dir.empty());
    int peer_port = brix::test::free_port();
    Child sesim;
    ASSERT_TRUE(start_peer(&sesim, peer_port, "010203040500", "4711"));
    std::ofstream(dir + "/cardconfig.txt") << cardconfig(peer_port);
    int port = brix::test::free_port();
    Child vrell;
    ASSERT_TRUE(vrell.start({VRELL_PROGRAM, "im", "-H", "pin4711", "-p", std::to_string(port)}, dir, dir + "/log"));
    ASSERT_TRUE(wait_until([&] { return accepts(port); })) << brix::test::read_file(dir + "/log");
    std::string out = s_client(port, "hello vrell");
    EXPECT_NE(out.find("Welcome on board"), std::string::npos) << out << brix::test::read_file(dir + "/log");
    std::string log = brix::test::read_file(dir + "/log");
    EXPECT_NE(log.find("SCardConnectA\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nSH_hash \n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nhash \n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sofware"), std::string::npos) << log;
}

// sesim's PLIXL peer with the identity module of the recorded sessions (AID
// 010203040500, keys 0, 1 and 2) behind a reader of cardconfig.txt in a directory of
// its own.
class RecordedReader : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.dir();
        ASSERT_FALSE(dir_.empty());
        int peer_port = brix::test::free_port();
        ASSERT_TRUE(sesim_.start({SESIM,
                                  "--plixl-tcp",
                                  std::to_string(peer_port),
                                  "--plixl-psk",
                                  kPeerPsk,
                                  "--im-applet",
                                  "010203040500",
                                  "--im-psk",
                                  vrell::tv::kPsk,
                                  "--im-pin",
                                  "4711",
                                  "--im-key",
                                  "0",
                                  vrell::tv::kKey0,
                                  "--im-key",
                                  "1",
                                  vrell::tv::kKey1,
                                  "--im-key",
                                  "2",
                                  vrell::tv::kKey2}));
        ASSERT_TRUE(wait_until([&] { return accepts(peer_port); }));
        std::ofstream(dir_ + "/cardconfig.txt") << cardconfig(peer_port);
    }
    // vrell in the directory of cardconfig.txt.
    std::string vrell(const std::string& args) {
        return shell("cd " + dir_ + " && " + VRELL_PROGRAM + " " + args + " 2>&1; echo \"exit=$?\"");
    }
    brix::test::TempDir tmp_{"/tmp/vrell-plixl-"};
    std::string dir_;
    Child sesim_;
};

// The recorded sessions replay through the reader layer (HW 0) as through a serial
// module.
TEST_F(RecordedReader, TestModesReplayThroughTheReaderLayer) {
    std::string t = vrell("tclient -H pin4711 -H quiet");
    EXPECT_NE(t.find("Test OK\nexit=0\n"), std::string::npos) << t;
    for (const char* mode : {"psk", "pki"}) {
        std::string r = vrell(std::string(mode) + " -H pin4711 -H quiet");
        EXPECT_NE(r.find("EncryptedFinished \n"), std::string::npos) << mode << r;
        EXPECT_NE(r.find("exit=0\n"), std::string::npos) << mode << r;
    }
}

// -H tttlsim exercises the module in the reader before the client connects.
TEST_F(RecordedReader, ModuleExerciseRunsThroughTheReaderLayer) {
    brix::test::OpensslServer srv;
    ASSERT_TRUE(srv.start({"-nocert", "-psk", vrell::tv::kPsk, "-psk_identity", "Client_identity", "-groups", "P-256",
                           "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-rev"}));
    std::string out = vrell("-c -p " + std::to_string(srv.port()) + " -S test -l aesgcm -H psk" + vrell::tv::kPsk +
                            " -H tttlsim -H pin4711 -H '*hello'");
    srv.stop();
    EXPECT_NE(out.find("exit=0\n"), std::string::npos) << out;
    // The signature by key 0: its command went through the reader and was answered.
    EXPECT_NE(out.find("Tx: 008000002"), std::string::npos) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    EXPECT_EQ(out.find("tttlsim needs"), std::string::npos) << out;
    EXPECT_NE(out.find("Recv: olleh\n"), std::string::npos) << out;
}

// Mode see relays to a secure element's TLS application in a reader of
// cardconfig.txt: the client gets its own line back, protected by the element.
TEST(ReaderLayerProgram, SeeRelaysThroughTheReaderLayer) {
    brix::test::TempDir tmp("/tmp/vrell-plixl-");
    std::string dir = tmp.dir();
    ASSERT_FALSE(dir.empty());
    int peer_port = brix::test::free_port();
    Child sesim;
    ASSERT_TRUE(
        sesim.start({SESIM, "--plixl-tcp", std::to_string(peer_port), "--plixl-psk", kPeerPsk, "--name", "tls01",
                     "--tls-applet", "A000000001544C53", "--tls-psk", kPsk, "--tls-certificate", "no"}) &&
        wait_until([&] { return accepts(peer_port); }));
    std::ofstream(dir + "/cardconfig.txt") << cardconfig(peer_port);
    int port = brix::test::free_port();
    Child vrell;
    ASSERT_TRUE(vrell.start({VRELL_PROGRAM, "see", "-H", "aidA000000001544C53", "-p", std::to_string(port)}, dir,
                            dir + "/log"));
    ASSERT_TRUE(wait_until([&] { return accepts(port); })) << brix::test::read_file(dir + "/log");
    std::string out = shell("(echo hello element; sleep 2) | timeout 20 openssl s_client -brief -crlf -psk " + kPsk +
                            " -psk_identity Client_identity -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 "
                            "-connect 127.0.0.1:" +
                            std::to_string(port) + " 2>&1");
    EXPECT_NE(out.find("hello element"), std::string::npos) << out << brix::test::read_file(dir + "/log");
    // The reader layer's own lines (the relayed records) come between vrell's.
    EXPECT_TRUE(wait_until([&] {
        return brix::test::read_file(dir + "/log").find("Rx: hello element ptcol=17\n") != std::string::npos;
    })) << brix::test::read_file(dir + "/log");
    EXPECT_NE(brix::test::read_file(dir + "/log").find("TLS13 session is open\n"), std::string::npos);
}

// The client's local module (-H im) in the reader: binder and derivation through it.
TEST(ReaderLayerProgram, ClientWithHw0CompletesItsSession) {
    brix::test::TempDir tmp("/tmp/vrell-plixl-");
    std::string dir = tmp.dir();
    ASSERT_FALSE(dir.empty());
    int peer_port = brix::test::free_port();
    Child sesim;
    ASSERT_TRUE(start_peer(&sesim, peer_port, "010203040800", "12345678"));
    std::ofstream(dir + "/cardconfig.txt") << cardconfig(peer_port);
    brix::test::OpensslServer srv;
    ASSERT_TRUE(srv.start(main_server()));
    std::string cmd = "cd " + dir + " && " + VRELL_PROGRAM + " -c -p " + std::to_string(srv.port()) +
                      " -S test -l aesgcm -H im -H pin12345678 -H '*hello' 2>&1";
    std::string out = shell(cmd);
    srv.stop();
    EXPECT_NE(out.find("Using Local Identity Module HW=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Send: hello\r\nRecv: olleh\n"), std::string::npos) << out;
}

}  // namespace
