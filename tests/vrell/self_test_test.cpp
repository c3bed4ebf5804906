// The known-answer tests of "ttcrypto", in process: every part agrees with its
// recorded answer and prints what a person compares.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "vrell/self_tests.h"
#include "vrell/serial_im.h"
#include "vrell/testvectors.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The value printed after `label` on the line that starts with it, from `from` on.
std::string value_after(const std::vector<std::string>& lines, const std::string& label, size_t* from) {
    for (size_t i = *from; i < lines.size(); ++i)
        if (lines[i].compare(0, label.size(), label) == 0) {
            *from = i + 1;
            return lines[i].substr(label.size());
        }
    *from = lines.size();
    return "<missing " + label + ">";
}

TEST(CryptoSelfTest, EveryPartAgreesWithItsKnownAnswer) {
    testing::internal::CaptureStdout();
    int rc = vrell::crypto_self_test();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> lines = lines_of(out);

    // ECC: the dumps by name, then the verdict line.
    for (const char* name : {"Pub ", "Pub1 ", "DH1 ", "DH2 "})
        EXPECT_NE(("\n" + out).find(std::string("\n") + name + "\n"), std::string::npos) << name;
    EXPECT_EQ(out.compare(0, 5, "Pub \n"), 0) << out;
    EXPECT_NE(out.find("ECC Tests OK\n"), std::string::npos) << out;

    // HMAC: each of the seven results equals the line printed after "Should be".
    size_t at = 0;
    while (at < lines.size() && lines[at] != "Tests HMAC") ++at;
    ASSERT_LT(at + 15, lines.size()) << out;
    ASSERT_EQ(lines[at + 8], "Should be");
    for (size_t i = 1; i <= 7; ++i) {
        EXPECT_EQ(lines[at + i].size(), 64u);
        EXPECT_EQ(lines[at + i], lines[at + 8 + i]) << "case " << i;
    }

    // CCM: ciphertext, tag and plaintext each equal the expected value below them.
    size_t from = at;
    for (const char* label : {"EncryptCCM: ", "tag: ", "DecryptCCM: "}) {
        std::string got = value_after(lines, label, &from);
        EXPECT_EQ(got, value_after(lines, "Should be ", &from)) << label;
    }
    // GCM: two records, the second under the next nonce, so their ciphertexts differ
    // even where the plaintexts agree ("first"/"second" share no prefix, "GCM record"
    // does); each opens to what was sealed.
    std::string c0 = value_after(lines, "EncryptGCM: ", &from);
    value_after(lines, "tag: ", &from);
    EXPECT_EQ(value_after(lines, "DecryptGCM: ", &from), "66697273742047434D207265636F726417");
    std::string c1 = value_after(lines, "EncryptGCM: ", &from);
    EXPECT_EQ(value_after(lines, "tag: ", &from).size(), 32u);
    EXPECT_EQ(value_after(lines, "DecryptGCM: ", &from).substr(0, 12), "7365636F6E64");
    EXPECT_NE(c0, c1);
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

}  // namespace

namespace {

// The sesim program on a pseudo-terminal ($dir/COM8), its identity-module
// application holding the recorded PSK and keys 0, 1 and 2; shared by the tests.
class RecordedModule : public testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new brix::test::TempDir("/tmp/vrell-st-");
        dir_ = tmp_->dir();
        pid_ = ::fork();
        if (pid_ == 0) {
            std::freopen("/dev/null", "w", stdout);
            const std::string com = dir_ + "/COM8";
            ::execl(SESIM, SESIM, "--serial", com.c_str(), "--im-applet", "010203040500", "--im-psk", vrell::tv::kPsk,
                    "--im-pin", "4711", "--im-key", "0", vrell::tv::kKey0, "--im-key", "1", vrell::tv::kKey1,
                    "--im-key", "2", vrell::tv::kKey2, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        struct stat st;
        for (int i = 0; i < 100 && ::stat((dir_ + "/COM8").c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    static void TearDownTestSuite() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        delete tmp_;
        tmp_ = nullptr;
    }
    static brix::test::RunResult vrell(const std::string& mode, const std::string& com = "com8") {
        ::setenv("BRIX_PORT_DIR", dir_.c_str(), 1);
        brix::test::RunResult r = brix::test::run(
            {VRELL_PROGRAM, mode, "-H", "hw1", "-H", com, "-H", "pin4711", "-H", "rstwait0", "-H", "quiet"});
        ::unsetenv("BRIX_PORT_DIR");
        return r;
    }
    static brix::test::TempDir* tmp_;
    static std::string dir_;
    static pid_t pid_;
};
brix::test::TempDir* RecordedModule::tmp_ = nullptr;
std::string RecordedModule::dir_;
pid_t RecordedModule::pid_ = -1;

TEST_F(RecordedModule, EachModeReplaysItsSessionThroughTheModuleOnAPty) {
    brix::test::RunResult t = vrell("tclient");
    EXPECT_EQ(t.code, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("hash1 \n"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.substr(t.out.size() - 8), "Test OK\n") << t.out;
    for (const char* mode : {"psk", "pki"}) {
        brix::test::RunResult r = vrell(mode);
        EXPECT_EQ(r.code, 0) << mode << r.out << r.err;
        EXPECT_NE(r.out.find("EncryptedFinished \n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("EncryptedVerify \n") != std::string::npos, mode[1] == 'k') << r.out;
        EXPECT_EQ(r.out.find("Test "), std::string::npos) << r.out;
    }
}

// The words after the mode, with the port directory of the fixture.
brix::test::RunResult run_in(const std::string& dir, const std::string& mode, std::vector<std::string> words) {
    std::vector<std::string> argv = {VRELL_PROGRAM, mode, "-H", "hw1", "-H", "rstwait0", "-H", "quiet"};
    argv.insert(argv.end(), words.begin(), words.end());
    ::setenv("BRIX_PORT_DIR", dir.c_str(), 1);
    brix::test::RunResult r = brix::test::run(argv);
    ::unsetenv("BRIX_PORT_DIR");
    return r;
}

// -H serial opens its path unless a later -H com names a port; the test modes take
// the global AID and PIN, which raid and rpin set after aid and pin.
TEST_F(RecordedModule, SerialPathAndGlobalAidAndPinReachTheModule) {
    const std::string com8 = dir_ + "/COM8";
    struct Case {
        const char* what;
        std::vector<std::string> words;
        int code;
    } cases[] = {
        {"serial path", {"-H", "com97", "-H", "serial" + com8, "-H", "pin4711"}, 0},
        {"com after the path", {"-H", "serial" + com8, "-H", "com97", "-H", "pin4711"}, 1},
        {"raid and rpin last",
         {"-H", "com8", "-H", "aid0102030408", "-H", "pin9999", "-H", "raid010203040500", "-H", "rpin4711"},
         0},
    };
    for (const Case& c : cases) {
        brix::test::RunResult r = run_in(dir_, "psk", c.words);
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.out << r.err;
    }
}

// The line after a dump's name.
std::string dumped(const std::string& out, const std::string& name) {
    const std::string text = "\n" + out;
    size_t at = text.find("\n" + name + " \n");
    if (at == std::string::npos) return "<no " + name + ">";
    at += name.size() + 3;
    return text.substr(at, text.find('\n', at) - at);
}

// The server prints its handshake hashes: "SH_hash" is the ServerHello's transcript
// hash that the replay computes as "hash1", "hash" the one the client's Finished
// covers; in certificate mode "sign" shows the signature.
TEST_F(RecordedModule, ServerReplaysDumpTheirHandshakeHashes) {
    for (const char* mode : {"psk", "pki"}) {
        brix::test::RunResult r = run_in(dir_, mode, {"-H", "com8", "-H", "pin4711"});
        ASSERT_EQ(r.code, 0) << mode << r.out << r.err;
        EXPECT_EQ(dumped(r.out, "SH_hash").size(), 64u) << r.out;
        EXPECT_EQ(dumped(r.out, "SH_hash"), dumped(r.out, "hash1")) << r.out;
        EXPECT_EQ(dumped(r.out, "hash").size(), 64u) << r.out;
        EXPECT_NE(dumped(r.out, "hash"), dumped(r.out, "hash1")) << r.out;
        EXPECT_EQ(r.out.find("\nsign \n") != std::string::npos, mode[1] == 'k') << r.out;
    }
}

// The module is needed first for the ECDH at step 3: without it the test ends there,
// with neither the handshake hash nor a verdict.
TEST_F(RecordedModule, TclientWithoutAReachableModuleEndsAtStepThreeWithoutVerdict) {
    brix::test::RunResult r = vrell("tclient", "com97");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("ServerHello \n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hash1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Test OK"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Test ERROR"), std::string::npos) << r.out;
}

// One byte changed anywhere in a recording fails the replay: in what the code
// reads (the peer's records) and in what its own output is compared with.
TEST_F(RecordedModule, OneChangedByteInARecordingFails) {
    vrell::SerialImSettings st;
    st.hw = 1;
    st.path = dir_ + "/COM8";
    st.reset_wait_ms = 0;
    st.quiet = true;
    vrell::SerialIm im(st);
    ASSERT_EQ(im.select_at_start(), 0);
    vrell::DeviceModuleAccess module(im, "010203040500", "4711");
    using Field = const char* vrell::RecordedSession::*;
    struct Case {
        const char* mode;
        Field field;  // nullptr: the recording as it is
    } cases[] = {
        {"tclient", nullptr},
        {"tclient", &vrell::RecordedSession::server_finished},
        {"tclient", &vrell::RecordedSession::encrypted_extensions},
        {"tclient", &vrell::RecordedSession::client_finished},
        {"tclient", &vrell::RecordedSession::server_app},
        {"psk", nullptr},
        {"psk", &vrell::RecordedSession::client_hello},
        {"psk", &vrell::RecordedSession::client_finished},
        {"psk", &vrell::RecordedSession::client_app},
        {"psk", &vrell::RecordedSession::server_hello},
        {"psk", &vrell::RecordedSession::server_app},
        {"pki", nullptr},
        {"pki", &vrell::RecordedSession::signature},
        {"pki", &vrell::RecordedSession::certificate_der},
        {"pki", &vrell::RecordedSession::certificate_verify},
        {"pki", &vrell::RecordedSession::client_finished},
    };
    for (const Case& c : cases) {
        vrell::RecordedSession rs = c.mode[1] == 'k' ? vrell::pki_session() : vrell::psk_session();
        std::string tampered;
        if (c.field != nullptr) {
            tampered = rs.*c.field;
            // A byte in the middle: for records past the header, for the DER inside it.
            size_t at = tampered.size() / 2 & ~size_t{1};
            tampered[at] = tampered[at] == '0' ? '1' : '0';
            rs.*c.field = tampered.c_str();
        }
        testing::internal::CaptureStdout();
        int rc = c.mode[0] == 't' ? vrell::tclient_self_test(&module, rs) : vrell::server_session_test(module, rs);
        std::string out = testing::internal::GetCapturedStdout();
        const bool intact = c.field == nullptr;
        EXPECT_EQ(rc, intact ? 0 : -1) << c.mode << " field " << (&c - cases) << "\n" << out;
        if (c.mode[0] == 't') {
            EXPECT_NE(out.find(intact ? "Test OK\n" : "Test ERROR\n"), std::string::npos) << out;
        }
    }
}

}  // namespace

namespace {

// A module of HW 100 and up computes binder and derivation from text commands that
// carry exactly 32 bytes: the exercise sends 32 bytes there, and says so.
TEST(ImExercise, TextCommandModuleGetsThirtyTwoBytes) {
    brix::test::TempDir tmp("/tmp/vrell-tx-");
    const std::string com = tmp.dir() + "/COM5";
    pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        ::execl(SESIM, SESIM, "--serial", com.c_str(), "--serial-im", "text", "--im-applet", "010203040500", "--im-psk",
                vrell::tv::kPsk, "--im-pin", "4711", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct stat st;
    for (int i = 0; i < 100 && ::stat(com.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vrell::SerialImSettings s;
    s.hw = 101;
    s.path = com;
    s.reset_wait_ms = 0;
    s.quiet = true;
    int rc;
    std::string out;
    {
        vrell::SerialIm im(s);
        testing::internal::CaptureStdout();
        rc = vrell::im_self_test(im, s.hw, "010203040500", "4711");
        out = testing::internal::GetCapturedStdout();
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "HW 101: binder and derive take 32 bytes, sent 32 bytes of 01\n");
}

}  // namespace

namespace {

using brix::test::accepts;

using brix::test::shell;

// vrell im with its module in software: PSK and signing key from the settings,
// reached by openssl s_client with a PSK, then with the certificate of key 0 that
// s_client verifies along with the CertificateVerify.
TEST(SoftwareModule, ImServesOpensslInPskAndCertificateModes) {
    brix::test::TempDir tmp("/tmp/vrell-sw-");
    const std::string dir = tmp.dir();
    std::vector<uint8_t> der(std::strlen(vrell::tv::kPkiCertificateDer) / 2);
    for (size_t i = 0; i < der.size(); ++i)
        der[i] = static_cast<uint8_t>(std::stoi(std::string(vrell::tv::kPkiCertificateDer + 2 * i, 2), nullptr, 16));
    FILE* f = std::fopen((dir + "/cert.der").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(der.data(), 1, der.size(), f);
    std::fclose(f);
    shell("openssl x509 -inform der -in " + dir + "/cert.der -out " + dir + "/cert.pem");
    const std::string psk = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const int port = brix::test::free_port();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        const std::string p = std::to_string(port), pskw = "psk" + psk, signw = std::string("sign") + vrell::tv::kKey0,
                          certw = "certfile" + dir + "/cert.der";
        ::execl(VRELL_PROGRAM, VRELL_PROGRAM, "im", "-H", "noim", "-H", pskw.c_str(), "-H", signw.c_str(), "-H",
                certw.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 100 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string common =
        " -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 -connect 127.0.0.1:" + std::to_string(port) + " 2>&1";
    std::string with_psk = shell("(echo hello; sleep 1) | timeout 20 openssl s_client -brief -psk " + psk +
                                 " -psk_identity Client_identity" + common);
    std::string with_cert = shell("(echo hello; sleep 1) | timeout 20 openssl s_client -brief -CAfile " + dir +
                                  "/cert.pem -verify_return_error -servername localhost" + common);
    std::string wrong_psk = shell("(echo hello; sleep 1) | timeout 20 openssl s_client -brief -psk ff" + psk.substr(2) +
                                  " -psk_identity Client_identity" + common);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_NE(with_psk.find("Welcome on board"), std::string::npos) << with_psk;
    EXPECT_NE(with_cert.find("Verification: OK"), std::string::npos) << with_cert;
    EXPECT_NE(with_cert.find("Welcome on board"), std::string::npos) << with_cert;
    EXPECT_EQ(wrong_psk.find("Welcome on board"), std::string::npos) << wrong_psk;

    // No PSK in the settings: nothing built in takes its place.
    brix::test::RunResult r = brix::test::run({VRELL_PROGRAM, "im", "-H", "noim", "-p", std::to_string(port)});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("needs a PSK"), std::string::npos) << r.err;
}

}  // namespace
