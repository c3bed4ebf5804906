// vrell im as a program, its identity module in the sesim program on a
// pseudo-terminal, and openssl s_client as the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "tests/relay/tls_client.h"

namespace {

const std::string kPsk = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using brix::test::Child;

using brix::test::wait_until;

// openssl s_client with a PSK (the test PSK unless given), TLS_AES_128_GCM_SHA256 and
// P-256, its input from the shell command `input`: what it printed, then its exit
// status as "exit=N".
std::string psk_client(int port, const std::string& input, const std::string& options, const std::string& psk = kPsk) {
    return brix::test::shell("(" + input + ") | timeout 20 openssl s_client " + options + " -psk " + psk +
                             " -psk_identity Client_identity -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 "
                             "-connect 127.0.0.1:" +
                             std::to_string(port) + " 2>&1; echo exit=$?");
}

using brix::test::accepts;

TEST(ImServerProgram, OpensslPskClientIsWelcomedThroughSesimOnAPty) {
    brix::test::TempDir tmp("/tmp/vrell-e2e-");
    std::string dir = tmp.dir();
    Child sesim;
    ASSERT_TRUE(sesim.start(
        {SESIM, "--serial", dir + "/COM8", "--im-applet", "010203040500", "--im-psk", kPsk, "--im-pin", "4711"}));
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return ::stat((dir + "/COM8").c_str(), &st) == 0; }));
    int port = brix::test::free_port();
    Child vrell;
    // The first connection only probes that the server listens; it ends at once.
    ASSERT_TRUE(vrell.start(
        {VRELL_PROGRAM, "im", "-H", "hw1", "-H", "com8", "-H", "pin4711", "-H", "rstwait0", "-p", std::to_string(port)},
        "", "", {"BRIX_PORT_DIR=" + dir}));
    ASSERT_TRUE(wait_until([&] { return accepts(port); }));
    std::string out = psk_client(port, "echo hello vrell; sleep 2", "-quiet");
    EXPECT_NE(out.find("Welcome on board"), std::string::npos) << out;
}

}  // namespace

namespace {

// vrell se carries an OpenSSL client's records to sesim's TLS application on a
// serial device; the application echoes the message back. -brief (not -quiet) lets
// s_client close the connection at the end of its input.
// sesim's TLS application on a pseudo-terminal ($dir/COM9) and vrell relaying to it
// in mode "se" or "see", what vrell prints in $dir/vrell.out.
class ElementRelay {
public:
    bool start(const std::string& mode) {
        tmp_ = std::make_unique<brix::test::TempDir>("/tmp/vrell-se-");
        dir_ = tmp_->dir();
        struct stat st;
        if (!sesim_.start({SESIM, "--serial", dir_ + "/COM9", "--name", "tls01", "--tls-applet", "A000000001544C53",
                           "--tls-psk", kPsk, "--tls-certificate", "no"}) ||
            !wait_until([&] { return ::stat((dir_ + "/COM9").c_str(), &st) == 0; }))
            return false;
        port_ = brix::test::free_port();
        return vrell_.start({VRELL_PROGRAM, mode, "-H", "hw1", "-H", "com9", "-H", "aidA000000001544C53", "-H",
                             "rstwait0", "-p", std::to_string(port_)},
                            "", dir_ + "/vrell.out", {"BRIX_PORT_DIR=" + dir_}) &&
               wait_until([&] { return accepts(port_); });
    }
    int port() const { return port_; }
    // Polls what vrell printed until `text` shows.
    bool printed(const std::string& text) const {
        return wait_until([&] { return brix::test::read_file(dir_ + "/vrell.out").find(text) != std::string::npos; });
    }

private:
    std::unique_ptr<brix::test::TempDir> tmp_;  // goes after the programs that use it
    std::string dir_;
    int port_ = 0;
    Child sesim_, vrell_;
};

TEST(SeRelayProgram, OpensslClientReachesTheElementsTlsApplication) {
    ElementRelay relay;
    ASSERT_TRUE(relay.start("se"));
    const int port = relay.port();
    std::string out = psk_client(port, "echo hello element; sleep 2", "-brief");
    EXPECT_NE(out.find("hello element"), std::string::npos) << out;
    std::string wrong = psk_client(port, "echo hello element; sleep 1", "-brief", "ff" + kPsk.substr(2));
    EXPECT_EQ(wrong.find("hello element"), std::string::npos) << wrong;
    // The relay goes on serving after a failed handshake.
    out = psk_client(port, "echo hello again; sleep 2", "-brief");
    EXPECT_NE(out.find("hello again"), std::string::npos) << out;
}

// vrell see with the same element: once the session is open the element shows each
// record's plaintext (P1 01), vrell prints it and has it protected again (P1 02), so
// the client gets its own line back from the element.
TEST(SeeRelayProgram, OpensslClientGetsItsLineBackThroughThePlaintext) {
    ElementRelay relay;
    ASSERT_TRUE(relay.start("see"));
    const int port = relay.port();
    // -crlf: the line ends in CR LF, which vrell leaves out of what it prints.
    std::string out = psk_client(port, "echo hello element; sleep 2", "-brief -crlf");
    EXPECT_NE(out.find("hello element"), std::string::npos) << out;
    EXPECT_TRUE(relay.printed("TLS13 session is open\nRx: hello element ptcol=17\n"));
    // The client's close_notify, opened by the element, ends the session.
    EXPECT_TRUE(relay.printed("TLS13 session is closed\n"));
}

}  // namespace

namespace {

// The client's binder and derivation come from the module in sesim on a pty; the
// client itself holds no PSK.
TEST(LocalModuleClient, SerialModuleCompletesTheHandshake) {
    brix::test::TempDir tmp("/tmp/vrell-cl-");
    std::string dir = tmp.dir();
    Child sesim;
    ASSERT_TRUE(sesim.start(
        {SESIM, "--serial", dir + "/COM7", "--im-applet", "010203040800", "--im-psk", kPsk, "--im-pin", "12345678"}));
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return ::stat((dir + "/COM7").c_str(), &st) == 0; }));
    brix::test::OpensslServer srv;
    ASSERT_TRUE(srv.start({"-nocert", "-psk", kPsk, "-psk_identity", "Client_identity", "-groups", "P-256",
                           "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-rev"}));
    ::setenv("BRIX_PORT_DIR", dir.c_str(), 1);
    brix::test::RunResult r =
        brix::test::run({VRELL_PROGRAM, "-c", "-p", std::to_string(srv.port()), "-S", "test", "-l", "aesgcm", "-H",
                         "hw1", "-H", "com7", "-H", "rstwait0", "-H", "pin12345678", "-H", "*hello"});
    ::unsetenv("BRIX_PORT_DIR");
    srv.stop();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Using Local Identity Module HW=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Send: hello\r\nRecv: olleh\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("3132333435363738"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// vrell im with its module in software (the test PSK), everything it prints in a file.
class SoftwareIm : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<brix::test::TempDir>("/tmp/vrell-imsw-");
        out_ = tmp_->dir() + "/vrell.out";
        port_ = brix::test::free_port();
        ASSERT_TRUE(vrell_.start({VRELL_PROGRAM, "im", "-H", "noim", "-H", "psk" + kPsk, "-p", std::to_string(port_)},
                                 "", out_));
        // This probe is a connection too: it ends at once, and says so.
        ASSERT_TRUE(wait_until([&] { return accepts(port_); }));
        ASSERT_TRUE(wait_until([&] { return failures() == 1; })) << printed();
    }
    std::string printed() const { return brix::test::read_file(out_); }
    // The lines vrell printed about connections that ended early.
    size_t failures() const {
        std::string text = printed();
        size_t n = 0;
        for (size_t at = text.find(" ended: "); at != std::string::npos; at = text.find(" ended: ", at + 1)) ++n;
        return n;
    }

    int port_ = 0;
    std::unique_ptr<brix::test::TempDir> tmp_;  // goes after the program that writes there
    std::string out_;
    Child vrell_;
};

// vrell im ends each session with close_notify, so that s_client ends with status
// 0; a line of 16000 bytes (which s_client sends as records of up to 8 KB) is read
// and answered like a short one.
TEST_F(SoftwareIm, SessionsEndWithCloseNotifyAndStatusZero) {
    for (const std::string& line :
         {std::string("echo hello vrell"), std::string("head -c 16000 /dev/zero | tr '\\0' x; echo")}) {
        std::string out = psk_client(port_, line, "-quiet");
        EXPECT_NE(out.find("Welcome on board"), std::string::npos) << out;
        EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
        EXPECT_EQ(out.find("unexpected eof"), std::string::npos) << out;
    }
    EXPECT_NE(printed().find("hello vrell\n"), std::string::npos);
    EXPECT_EQ(failures(), 1u) << "only the probe ended early";
}

// One application record of 16000 bytes, as OpenSSL's library sends it: read whole,
// printed, answered, and the session closed with close_notify.
TEST_F(SoftwareIm, SixteenThousandByteRecordIsReadWhole) {
    int fd = brix::test::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    brix::test::ClientOptions opt;
    for (size_t i = 0; i < kPsk.size(); i += 2)
        opt.psk.push_back(static_cast<uint8_t>(std::stoi(kPsk.substr(i, 2), nullptr, 16)));
    std::string answer, line(16000, 'y');
    int closed = 0;
    {
        brix::test::Tls13Client client(opt, fd);
        ASSERT_EQ(client.handshake(), 1);
        ASSERT_TRUE(client.write(line));
        answer = client.read();
        char more[16];
        int n = SSL_read(client.ssl(), more, sizeof more);
        closed = n == 0 ? SSL_get_error(client.ssl(), n) : -1;
    }
    ::close(fd);
    EXPECT_EQ(answer, "Welcome on board\r\n");
    EXPECT_EQ(closed, SSL_ERROR_ZERO_RETURN) << "close_notify after the answer";
    EXPECT_TRUE(wait_until([&] { return printed().find(line + "\n") != std::string::npos; }));
}

// s_client's "k" updates its keys, "K" also asks for ours: vrell im follows, answers
// "K" with its own KeyUpdate, and the line after it is read and answered.
TEST_F(SoftwareIm, KeyUpdateFromTheClientIsFollowed) {
    for (const std::string command : {"k", "K"}) {
        brix::test::OpensslClient c;
        c.start(port_, {"-psk", kPsk, "-psk_identity", "Client_identity", "-groups", "P-256", "-ciphersuites",
                        "TLS_AES_128_GCM_SHA256", "-msg"});
        EXPECT_TRUE(c.wait_for("Verify return code")) << c.output();
        c.say(command + "\n");
        EXPECT_TRUE(c.wait_for("KEYUPDATE")) << c.output();
        c.say("after the update " + command + "\n");
        EXPECT_TRUE(c.wait_for("Welcome on board")) << c.output();
        EXPECT_EQ(c.finish(), 0) << c.output();
        std::string out = c.output();
        bool answered = out.find("<<< TLS 1.3, Handshake [length 0005], KeyUpdate") != std::string::npos;
        EXPECT_EQ(answered, command == "K") << out;
        EXPECT_NE(printed().find("after the update " + command + "\n"), std::string::npos) << printed();
    }
}

}  // namespace
