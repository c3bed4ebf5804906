// The chained remote session and the device checks, against sesim's TLS
// application on TCP (a VRELL peer built on OpenSSL) and openssl s_server as the
// main server holding the same PSK.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/vrell/process.h"

namespace {

// Runs the vrell program as a child process against two local TLS servers and judges it by exit
// status, standard output and standard error. The fixture starts a sesim and an openssl s_server
// for each test; run_chained sends its script line to s_server with sesim as the remote peer,
// while run_device talks to sesim alone. Within one test the same sesim serves successive runs, so
// a signature stored by one run is still there for the next, and the order of the runs matters.
const std::string kPsk = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// A test CA on secp256k1: the private key 11..11 signs, its public key (from
// `openssl ec -text` of that key) certifies.
const std::string kSignKey(64, '1');
// An uncompressed point in 130 hex digits: the 04 marker, then X and Y of 32 bytes each. The last
// digit is at index 129, which a test below changes to get another CA.
const std::string kCaKey =
    "044F355BDCB7CC0AF728EF3CCEB9615D90684BB5B2CA5F859AB0F0B704075871AA385B6B1B8EAD809CA67454D9683FCF2BA03456D6FE2C4A"
    "BE2B07F0FBDBB2F1C1";

class Sesim {
public:
    // Blocks until the child prints its first line or closes its output, and returns true only if
    // that line gives the port. If fork or execl fails, the pipe has no writer left, fgets meets
    // end of file and the result is false. That needs the parent to close its own write end before
    // reading.
    bool start() {
        int out[2];
        if (::pipe(out) != 0) return false;
        pid_ = ::fork();
        // In the child, execl returns only on failure. _exit then leaves without flushing the
        // stdio buffers or running the exit handlers copied from the test process.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl(SESIM, SESIM, "--name", "tls01", "--tls-applet", "A000000001544C53", "--tls-psk", kPsk.c_str(),
                    "--tls-certificate", "no", "--tls-tcp", "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The stream takes over the descriptor, so the fclose below also closes the read end of
        // the pipe. Nothing sesim prints after its first line reaches the tests.
        FILE* f = ::fdopen(out[0], "r");
        char line[256];
        bool ok = f && std::fgets(line, sizeof line, f) &&
                  std::sscanf(line, "sesim: TLS application on 127.0.0.1:%d", &port_) == 1;
        if (f) std::fclose(f);
        return ok;
    }
    // The guard matters: pid_ is -1 before start and after a failed fork, and kill with -1 would
    // signal every process the user may signal. waitpid reaps the child, so it is gone before the
    // next test starts its own.
    ~Sesim() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

class Chained : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sesim_.start());
        // With -rev s_server answers each line reversed, so "hello" comes back as "olleh". A
        // failed ASSERT in SetUp makes gtest skip the test body.
        ASSERT_TRUE(main_.start({"-nocert", "-psk", kPsk, "-psk_identity", "Client_identity", "-groups", "P-256",
                                 "-ciphersuites", "TLS_AES_128_CCM_SHA256:TLS_AES_128_GCM_SHA256", "-rev"}));
    }
    // The main session holds no PSK: binder and derivation come from sesim.
    brix::test::RunResult run_chained(const std::string& word, std::vector<std::string> extra = {}) {
        // The word picks the identity module variant, rimvrell or rimask. The words after it that
        // begin with r describe the remote session: its host, port, name and PSK.
        std::vector<std::string> a = {VRELL_PROGRAM, "-c",
                                      "-h",          "127.0.0.1",
                                      "-p",          std::to_string(main_.port()),
                                      "-S",          "test",
                                      "-l",          "aesgcm",
                                      "-H",          word,
                                      "-H",          "rh127.0.0.1",
                                      "-H",          "rp" + std::to_string(sesim_.port()),
                                      "-H",          "rStls01",
                                      "-H",          "rpsk" + kPsk,
                                      "-H",          "*hello"};
        // The extra words land after "*hello" on the command line, yet rsign and rauth given this
        // way take effect before the line is sent.
        a.insert(a.end(), extra.begin(), extra.end());
        return brix::test::run(a);
    }
    // A session straight to sesim, suite 0x1304, where the device checks run.
    brix::test::RunResult run_device(std::vector<std::string> extra) {
        std::vector<std::string> a = {VRELL_PROGRAM, "-c",    "-h", "127.0.0.1",  "-p", std::to_string(sesim_.port()),
                                      "-S",          "tls01", "-H", "psk" + kPsk, "-H", "*ping"};
        a.insert(a.end(), extra.begin(), extra.end());
        return brix::test::run(a);
    }
    Sesim sesim_;
    brix::test::OpensslServer main_;
};

TEST_F(Chained, VrellPeerGivesBinderAndDerivation) {
    brix::test::RunResult r = run_chained("rimvrell");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("TLS1.3 Client tls01 is connected in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ConnectTo: test@127.0.0.1:"), std::string::npos);
    // Matching across the line break requires the ?D0 request to follow the announcement directly.
    EXPECT_NE(r.out.find("Use Identity Module over VRELL\nTxNet: ?D0"), std::string::npos) << r.out;
    // The ECDHE secret and the handshake secret stay out of the trace.
    EXPECT_NE(r.out.find("TxNet: ?D1 32 bytes redacted\r\nRxNet: 32 bytes redacted\r\n"), std::string::npos) << r.out;
    // Offsets in the captured output stand for the order of events.
    size_t closed = r.out.find("TLS1.3 Disconnected from tls01\n");
    size_t connected = r.out.find("TLS1.3 Client test is connected in ");
    ASSERT_NE(closed, std::string::npos);
    EXPECT_LT(closed, connected) << "the remote session closes before the main one reports";
    EXPECT_NE(r.out.find("Send: hello\r\nRecv: olleh\n"), std::string::npos) << r.out;
}

TEST_F(Chained, AskVariantDerivesWithD2) {
    brix::test::RunResult r = run_chained("rimask");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("TxNet: ?D2 32 bytes redacted"), std::string::npos) << r.out;
    // The two variants exclude each other: rimvrell derives with ?D1, rimask with ?D2, so no ?D1
    // may appear anywhere in this trace.
    EXPECT_EQ(r.out.find("?D1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Recv: olleh\n"), std::string::npos) << r.out;
}

TEST_F(Chained, RemoteThatCannotConnectEndsTheRun) {
    // Built by hand because run_chained always names sesim's real port. Here the main server is up
    // and only the remote port has no listener, so the failure can come from the remote side
    // alone.
    std::vector<std::string> a = {VRELL_PROGRAM, "-c",
                                  "-p",          std::to_string(main_.port()),
                                  "-S",          "test",
                                  "-H",          "rimvrell",
                                  "-H",          "rp" + std::to_string(brix::test::free_port()),
                                  "-H",          "rStls01",
                                  "-H",          "rpsk" + kPsk};
    brix::test::RunResult r = brix::test::run(a);
    EXPECT_EQ(r.code, 1);
    // The main session's disconnect must come straight after the remote failure, with no output in
    // between.
    EXPECT_NE(r.out.find("TLS1.3 Connexion Failed with tls01\nTLS1.3 Disconnected from test\n"), std::string::npos)
        << r.out;
}

TEST_F(Chained, SignThenAuthenticateTheDevice) {
    brix::test::RunResult r = run_device({"-H", "sign" + kSignKey, "-H", "auth" + kCaKey});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Tx: ?0E"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Rx: OK\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Device tls01 is authenticated...\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Recv: ping\r\n"), std::string::npos) << r.out;
    // The device keeps its signature: a second signing is refused, the run goes on.
    r = run_device({"-H", "sign" + kSignKey, "-H", "auth" + kCaKey});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Client tls01 Signature Failed !!!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Device tls01 is authenticated...\n"), std::string::npos) << r.out;
    // Another CA does not certify it.
    std::string other = kCaKey;
    // The digit always changes: '1' becomes '2' and anything else becomes '1'. Here the key's
    // final C1 turns into C2.
    other[129] = other[129] == '1' ? '2' : '1';
    // No sign word this time: the device still holds the signature from the first run, so the
    // changed CA key is what makes the check fail.
    r = run_device({"-H", "auth" + other});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Client tls01 Authentication Failed !!!\nTLS1.3 Disconnected from tls01\n"), std::string::npos)
        << r.out;
    // The word is absent from both Send and Recv lines, so the failed check ended the run before
    // the script.
    EXPECT_EQ(r.out.find("ping"), std::string::npos);
}

// Signing that was asked for and did not happen ends the run with status 1 (a key
// that cannot sign); a device that keeps its signature is no error (above).
TEST_F(Chained, DeviceThatIsNotSignedEndsTheRun) {
    brix::test::RunResult r = run_device({"-H", "sign" + std::string(64, '0')});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // The same failure message as for a device that keeps its signature, but here the disconnect
    // follows at once and the script never runs.
    EXPECT_NE(r.out.find("Client tls01 Signature Failed !!!\nTLS1.3 Disconnected from tls01\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("vrell: device tls01 was not signed"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ping"), std::string::npos) << r.out;
}

// Under -H quiet the session's messages are left out: a run that works prints its
// replies only, one that fails nothing but its line on standard error.
TEST_F(Chained, QuietRunsPrintRepliesOnly) {
    // Signed neither before nor now.
    brix::test::RunResult refused = run_device({"-H", "sign" + std::string(64, '0'), "-H", "quiet"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    // This run leaves the device signed, which the next one relies on. The refused run has to come
    // before it, while the device holds no signature.
    brix::test::RunResult ok = run_device({"-H", "sign" + kSignKey, "-H", "auth" + kCaKey, "-H", "quiet"});
    EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.out, "ping\r\n");
    // Signing is refused again because the device keeps its signature. The status stays 0, and
    // quiet drops the message about it.
    brix::test::RunResult kept = run_device({"-H", "sign" + kSignKey, "-H", "quiet"});
    EXPECT_EQ(kept.code, 0) << kept.out << kept.err;
    EXPECT_EQ(kept.out, "ping\r\n");
    std::vector<std::string> a = {VRELL_PROGRAM, "-c",
                                  "-p",          std::to_string(main_.port()),
                                  "-S",          "test",
                                  "-H",          "rimvrell",
                                  "-H",          "rp" + std::to_string(brix::test::free_port()),
                                  "-H",          "rStls01",
                                  "-H",          "rpsk" + kPsk,
                                  "-H",          "quiet"};
    brix::test::RunResult unreachable = brix::test::run(a);
    EXPECT_EQ(unreachable.code, 1);
    EXPECT_EQ(unreachable.out, "");
    EXPECT_EQ(unreachable.err.compare(0, 7, "vrell: "), 0) << unreachable.err;
}

TEST_F(Chained, UncertifiedDeviceFailsAuthentication) {
    // This sesim is new and no run has signed it, so even the right CA key finds nothing to
    // verify.
    brix::test::RunResult r = run_device({"-H", "auth" + kCaKey});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Client tls01 Authentication Failed !!!\n"), std::string::npos) << r.out;
}

TEST_F(Chained, RemoteDeviceChecksBeforeTheMainSession) {
    brix::test::RunResult r = run_chained("rimvrell", {"-H", "rsign" + kSignKey, "-H", "rauth" + kCaKey});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    size_t auth = r.out.find("Device tls01 is authenticated...\n");
    ASSERT_NE(auth, std::string::npos) << r.out;
    // The remote device is authenticated before the main session announces its connection, so a
    // failed check could still stop the run ahead of it.
    EXPECT_LT(auth, r.out.find("ConnectTo: test@"));
    EXPECT_NE(r.out.find("Recv: olleh\n"), std::string::npos) << r.out;
}

}  // namespace
