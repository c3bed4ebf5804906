// The chained remote session to a PLIXL peer: the serial line protocol over TLS,
// opened with on/SELECT/VERIFY, answering binder and derivation APDUs. The peer is
// scripted here from the test PSK; the main server is openssl s_server.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/vrell/oracle.h"
#include "tests/vrell/process.h"
#include "tests/vrell/scripted_server.h"
#include "vrell/key_schedule.h"

using brix::test::Fault;
using brix::test::from_hex;
using brix::test::kPskHex;
using brix::test::ScriptedServer;
using brix::test::to_hex;

namespace {

// Answers as a serial identity module holding the test PSK; records what it saw.
std::string plixl_reply(const std::string& line, std::vector<std::string>* seen) {
    seen->push_back(line);
    if (line == "on\r\n") return "OK\r\n";
    if (line == "A 00A4040006010203040800\r\n") return "9000\r\n";
    if (line == "A 002000000431323334\r\n" || line == "A 00200001083132333435363738\r\n") return "9000\r\n";
    uint8_t block[64], out[32];
    vrell::derive_psk_block(from_hex(kPskHex).data(), block);
    brix::test::Bytes in = from_hex(line.substr(12));
    if (in.size() != 32) return "6700\r\n";
    if (line.compare(0, 12, "A 0085000C20") == 0)
        vrell::software_binder(block, in.data(), out);
    else if (line.compare(0, 12, "A 0085000E20") == 0)
        vrell::software_handshake_secret(block, in.data(), out);
    else
        return "6D00\r\n";
    return to_hex(out, 32) + "9000\r\n";
}

// With -nocert the PSK is the one way to authenticate, so a finished session proves that the
// binder was right. -rev sends each line back reversed, which is why the tests look for olleh
// after sending hello.
std::vector<std::string> main_server() {
    return {"-nocert",
            "-psk",
            kPskHex,
            "-psk_identity",
            "Client_identity",
            "-groups",
            "P-256",
            "-ciphersuites",
            "TLS_AES_128_CCM_SHA256:TLS_AES_128_GCM_SHA256",
            "-rev"};
}

TEST(Plixl, RemoteModuleOpensThenGivesBinderAndDerivation) {
    std::vector<std::string> seen;
    Fault f{"PLIXL peer", nullptr};
    f.app_reply = [&](const std::string& line) { return plixl_reply(line, &seen); };
    ScriptedServer peer(f);
    brix::test::OpensslServer srv;
    ASSERT_TRUE(srv.start(main_server()));
    brix::test::RunResult r = brix::test::run({VRELL_PROGRAM, "-c",       "-p", std::to_string(srv.port()),
                                               "-S",          "test",     "-l", "aesgcm",
                                               "-H",          "rim",      "-H", "rp" + std::to_string(peer.port()),
                                               "-H",          "rSim",     "-H", "rpsk" + std::string(kPskHex),
                                               "-H",          "rpin1234", "-H", "*hello"});
    srv.stop();
    peer.join();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Using Identity Module over PLIXL\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Send: hello\r\nRecv: olleh\n"), std::string::npos) << r.out;
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "on\r\n");
    EXPECT_EQ(seen[3].substr(0, 12), "A 0085000C20");
    EXPECT_EQ(seen[4].substr(0, 12), "A 0085000E20");
    // The PIN and the derivation's secrets are not traced.
    EXPECT_EQ(r.out.find("31323334"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TxNet: A 0020000004 4 bytes redacted\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TxNet: A 0085000E20 32 bytes redacted\r\n"), std::string::npos) << r.out;
}

// An 8-character PIN goes out whole, with P2 01 and Lc 08, as on every transport.
TEST(Plixl, EightCharacterPinIsSentWhole) {
    std::vector<std::string> seen;
    Fault f{"PLIXL peer", nullptr};
    f.app_reply = [&](const std::string& line) { return plixl_reply(line, &seen); };
    ScriptedServer peer(f);
    brix::test::OpensslServer srv;
    ASSERT_TRUE(srv.start(main_server()));
    brix::test::RunResult r = brix::test::run({VRELL_PROGRAM, "-c",           "-p", std::to_string(srv.port()),
                                               "-S",          "test",         "-l", "aesgcm",
                                               "-H",          "rim",          "-H", "rp" + std::to_string(peer.port()),
                                               "-H",          "rSim",         "-H", "rpsk" + std::string(kPskHex),
                                               "-H",          "rpin12345678", "-H", "*hello"});
    srv.stop();
    peer.join();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[2], "A 00200001083132333435363738\r\n");
    EXPECT_EQ(r.out.find("3132333435363738"), std::string::npos) << r.out;
}

TEST(Plixl, WrongOpeningAnswerEndsTheRunBeforeTheMainSession) {
    Fault f{"PLIXL peer refusing the PIN", nullptr};
    f.app_reply = [](const std::string& line) {
        return line.compare(0, 10, "A 00200000") == 0 ? "6982\r\n" : line == "on\r\n" ? "OK\r\n" : "9000\r\n";
    };
    ScriptedServer peer(f);
    brix::test::OpensslServer srv;
    ASSERT_TRUE(srv.start(main_server()));
    brix::test::RunResult r = brix::test::run({VRELL_PROGRAM, "-c", "-p", std::to_string(srv.port()), "-S", "test",
                                               "-H", "rim", "-H", "rp" + std::to_string(peer.port()), "-H", "rSim",
                                               "-H", "rpsk" + std::string(kPskHex), "-H", "rpin1234"});
    srv.stop();
    peer.join();
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("TLS1.3 Disconnected from im\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ConnectTo: test@"), std::string::npos) << r.out;
}

// Binder answers that are not exactly 32 bytes and 90 00 end the main handshake
// before any byte of them is used.
TEST(Plixl, BinderAnswerOfAnyOtherShapeFailsTheMainSession) {
    const std::string b32(64, 'A');
    const std::string answers[] = {
        b32.substr(2) + "9000\r\n", b32 + "AA9000\r\n", b32 + "6A82\r\n", b32 + "\r\n", "ERROR\r\n", "9000\r\n"};
    for (const std::string& answer : answers) {
        std::vector<std::string> seen;
        Fault f{"PLIXL peer with a malformed binder", nullptr};
        f.app_reply = [&](const std::string& line) {
            return line.compare(0, 12, "A 0085000C20") == 0 ? answer : plixl_reply(line, &seen);
        };
        ScriptedServer peer(f);
        brix::test::OpensslServer srv;
        ASSERT_TRUE(srv.start(main_server()));
        brix::test::RunResult r = brix::test::run(
            {VRELL_PROGRAM, "-c", "-p", std::to_string(srv.port()), "-S", "test", "-l", "aesgcm", "-H", "rim", "-H",
             "rp" + std::to_string(peer.port()), "-H", "rSim", "-H", "rpsk" + std::string(kPskHex), "-H", "rpin1234"});
        srv.stop();
        peer.join();
        EXPECT_EQ(r.code, 1) << answer << r.out;
        EXPECT_NE(r.out.find("TLS1.3 Connection Failed with with test\n"), std::string::npos) << answer << r.out;
    }
}

}  // namespace
