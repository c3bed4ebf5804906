// The sesim program with its TLS application on a TCP port: a PSK TLS 1.3 client
// reaches it directly, without pcscd or a relay, once per connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sesim/config.h"
#include "sesim/unique_fd.h"
#include "tests/relay/tls_client.h"

namespace {

const char kPsk[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

brix::test::Bytes bytes_of(const char* hex) {
    brix::test::Bytes b;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return b;
}

class TlsOverTcp : public ::testing::Test {
protected:
    // pid_ is -1 until start() has forked, and kill must not be called with that value, which
    // stands for every process within reach. A clean exit with 0 after SIGTERM is part of each
    // test.
    void TearDown() override {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    // Starts sesim with the given options and reads the port it announces.
    void start(const std::vector<std::string>& options) {
        std::vector<std::string> args = {
            SESIM, "--name",    "tls01", "--tls-applet", "A000000001544C53", "--tls-psk", kPsk, "--tls-certificate",
            "no",  "--tls-tcp", "0"};
        args.insert(args.end(), options.begin(), options.end());
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* f = ::fdopen(out[0], "r");
        ASSERT_NE(f, nullptr);
        char line[256];
        ASSERT_NE(std::fgets(line, sizeof line, f), nullptr) << "sesim said nothing";
        std::fclose(f);
        ASSERT_EQ(std::sscanf(line, "sesim: TLS application on 127.0.0.1:%d", &port_), 1) << line;
    }

    // Gives back an invalid descriptor when the connection fails. The receive timeout of 10
    // seconds turns a missing answer into a failed read.
    sesim::UniqueFd connect_once() {
        sesim::UniqueFd c(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return sesim::UniqueFd();
        timeval tv{10, 0};
        ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return c;
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

TEST_F(TlsOverTcp, EachConnectionIsAFreshSessionWithEchoAndCommands) {
    start({});
    brix::test::ClientOptions opt;
    opt.server_name = "tls01";
    opt.psk = bytes_of(kPsk);
    for (int round = 0; round < 2; ++round) {
        sesim::UniqueFd fd = connect_once();
        ASSERT_TRUE(fd.valid());
        brix::test::Tls13Client c(opt, fd.get());
        ASSERT_EQ(c.handshake(), 1) << "round " << round;
        EXPECT_EQ(SSL_session_reused(c.ssl()), 1) << "the PSK was taken";
        ASSERT_TRUE(c.write("hello over tcp\r\n"));
        EXPECT_EQ(c.read(), "hello over tcp\r\n");
        ASSERT_TRUE(c.write("?0A\r\n"));
        std::string key = c.read();
        EXPECT_EQ(key.size(), 132u) << key;
        EXPECT_EQ(key.compare(0, 2, "04"), 0) << key;
        // Our close_notify is answered by the application's, then the connection ends.
        SSL_shutdown(c.ssl());
        EXPECT_EQ(SSL_shutdown(c.ssl()), 1);
        char b;
        EXPECT_EQ(::recv(fd.get(), &b, 1, 0), 0);
    }

    // A wrong PSK, with no certificate to fall back on: the handshake fails and the
    // listener takes the next client as before.
    {
        sesim::UniqueFd fd = connect_once();
        ASSERT_TRUE(fd.valid());
        brix::test::ClientOptions wrong = opt;
        wrong.psk[0] ^= 1;
        brix::test::Tls13Client c(wrong, fd.get());
        EXPECT_EQ(c.handshake(), -1);
    }
    sesim::UniqueFd fd = connect_once();
    ASSERT_TRUE(fd.valid());
    brix::test::Tls13Client c(opt, fd.get());
    ASSERT_EQ(c.handshake(), 1);
    ASSERT_TRUE(c.write("again\r\n"));
    EXPECT_EQ(c.read(), "again\r\n");
}

// The TCP port is a transport of its own: no vpcd unless asked, and nothing to serve
// without the TLS application.
TEST(TlsOverTcpConfig, NeedsTheApplicationAndLeavesVpcdOff) {
    sesim::Config cfg;
    std::string err;
    // The line is accepted by itself; that the application is absent is found by finish_config,
    // which sees the whole configuration.
    ASSERT_TRUE(sesim::parse_config_text("tls_tcp 4433\n", "c", &cfg, &err)) << err;
    EXPECT_FALSE(sesim::finish_config(&cfg, &err));
    EXPECT_NE(err.find("tls_tcp needs the TLS application"), std::string::npos) << err;

    sesim::Config ok;
    ASSERT_TRUE(sesim::parse_config_text("tls_applet A000000001544C53\ntls_tcp 4433\n", "c", &ok, &err)) << err;
    ASSERT_TRUE(sesim::finish_config(&ok, &err)) << err;
    EXPECT_EQ(ok.tls_tcp.port, 4433);
    EXPECT_FALSE(ok.vpcd.enabled);
    // 70000 is above 65535, the highest TCP port, and is refused while parsing, before
    // finish_config is reached.
    EXPECT_FALSE(sesim::parse_config_text("tls_tcp 70000\n", "c", &ok, &err));
}

}  // namespace
