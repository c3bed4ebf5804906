// vrell im as a program, its identity module in the sesim program on a
// pseudo-terminal, and openssl s_client as the client.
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
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

const std::string kPsk = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class Child {
public:
    bool start(const std::vector<std::string>& args, const std::string& port_dir = "") {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!port_dir.empty()) ::setenv("BRIX_PORT_DIR", port_dir.c_str(), 1);
            std::freopen("/dev/null", "w", stdout);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid_ > 0;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

using vrell_test::wait_until;

using vrell_test::accepts;

using vrell_test::shell;

TEST(ImServerProgram, OpensslPskClientIsWelcomedThroughSesimOnAPty) {
    char tmpl[] = "/tmp/vrell-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    Child sesim;
    ASSERT_TRUE(sesim.start({SESIM_PROGRAM, "--serial", dir + "/COM8", "--im-applet", "010203040500", "--im-psk", kPsk,
                             "--im-pin", "4711"}));
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return ::stat((dir + "/COM8").c_str(), &st) == 0; }));
    int port = vrell_test::free_port();
    Child vrell;
    // The first connection only probes that the server listens; it ends at once.
    ASSERT_TRUE(vrell.start(
        {VRELL_PROGRAM, "im", "-H", "hw1", "-H", "com8", "-H", "pin4711", "-H", "rstwait0", "-p", std::to_string(port)},
        dir));
    ASSERT_TRUE(wait_until([&] { return accepts(port); }));
    std::string out = shell("(echo hello vrell; sleep 2) | timeout 20 openssl s_client -quiet -psk " + kPsk +
                            " -psk_identity Client_identity -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 "
                            "-connect 127.0.0.1:" +
                            std::to_string(port) + " 2>&1");
    EXPECT_NE(out.find("Welcome on board"), std::string::npos) << out;
}

}  // namespace

namespace {

// vrell se carries an OpenSSL client's records to sesim's TLS application on a
// serial device; the application echoes the message back. -brief (not -quiet) lets
// s_client close the connection at the end of its input.
TEST(SeRelayProgram, OpensslClientReachesTheElementsTlsApplication) {
    char tmpl[] = "/tmp/vrell-se-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    Child sesim;
    ASSERT_TRUE(sesim.start({SESIM_PROGRAM, "--serial", dir + "/COM9", "--name", "tls01", "--tls-applet",
                             "A000000001544C53", "--tls-psk", kPsk, "--tls-certificate", "no"}));
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return ::stat((dir + "/COM9").c_str(), &st) == 0; }));
    int port = vrell_test::free_port();
    Child vrell;
    ASSERT_TRUE(vrell.start({VRELL_PROGRAM, "se", "-H", "hw1", "-H", "com9", "-H", "aidA000000001544C53", "-H",
                             "rstwait0", "-p", std::to_string(port)},
                            dir));
    ASSERT_TRUE(wait_until([&] { return accepts(port); }));
    std::string out = shell("(echo hello element; sleep 2) | timeout 20 openssl s_client -brief -psk " + kPsk +
                            " -psk_identity Client_identity -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 "
                            "-connect 127.0.0.1:" +
                            std::to_string(port) + " 2>&1");
    EXPECT_NE(out.find("hello element"), std::string::npos) << out;
    std::string wrong =
        shell("(echo hello element; sleep 1) | timeout 20 openssl s_client -brief -psk ff" + kPsk.substr(2) +
              " -psk_identity Client_identity -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 "
              "-connect 127.0.0.1:" +
              std::to_string(port) + " 2>&1");
    EXPECT_EQ(wrong.find("hello element"), std::string::npos) << wrong;
    // The relay goes on serving after a failed handshake.
    out = shell("(echo hello again; sleep 2) | timeout 20 openssl s_client -brief -psk " + kPsk +
                " -psk_identity Client_identity -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 "
                "-connect 127.0.0.1:" +
                std::to_string(port) + " 2>&1");
    EXPECT_NE(out.find("hello again"), std::string::npos) << out;
}

}  // namespace

namespace {

// The client's binder and derivation come from the module in sesim on a pty; the
// client itself holds no PSK.
TEST(LocalModuleClient, SerialModuleCompletesTheHandshake) {
    char tmpl[] = "/tmp/vrell-cl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    Child sesim;
    ASSERT_TRUE(sesim.start({SESIM_PROGRAM, "--serial", dir + "/COM7", "--im-applet", "010203040800", "--im-psk", kPsk,
                             "--im-pin", "12345678"}));
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return ::stat((dir + "/COM7").c_str(), &st) == 0; }));
    vrell_test::OpensslServer srv;
    ASSERT_TRUE(srv.start({"-nocert", "-psk", kPsk, "-psk_identity", "Client_identity", "-groups", "P-256",
                           "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-rev"}));
    ::setenv("BRIX_PORT_DIR", dir.c_str(), 1);
    vrell_test::Run r =
        vrell_test::run({VRELL_PROGRAM, "-c", "-p", std::to_string(srv.port()), "-S", "test", "-l", "aesgcm", "-H",
                         "hw1", "-H", "com7", "-H", "rstwait0", "-H", "pin12345678", "-H", "*hello"});
    ::unsetenv("BRIX_PORT_DIR");
    srv.stop();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Using Local Identity Module HW=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Send: hello\r\nRecv: olleh\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("3132333435363738"), std::string::npos) << r.out;
}

}  // namespace
