// brixd's relay in front of a real pcscd with sesim (and its TLS application) behind
// vpcd, reached by an OpenSSL TLS 1.3 client over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "platform/net.h"
#include "tests/relay/tls_client.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/pcscd_env.h"
#include "tests/support/process.h"

namespace {

// The same AID goes to the simulated card in main() and to the SEN file in SetUp(); the two must
// match for the relay to select the TLS application.
const char kAid[] = "A000000001544C53";
const char kPsk[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// Gives an invalid descriptor when the connection fails, which the callers check. The 15 second
// receive limit turns a stalled relay into a failed test instead of a hang.
brix::UniqueFd connect_to(int port) {
    brix::UniqueFd c(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return brix::UniqueFd();
    timeval tv{15, 0};
    setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return c;
}

brix::test::Bytes psk() {
    brix::test::Bytes b;
    // sizeof counts the closing zero, 65 in all, so i runs over 0 to 62 in steps of two and gives
    // 32 bytes.
    for (size_t i = 0; i + 1 < sizeof kPsk; i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(kPsk + i, 2), nullptr, 16)));
    return b;
}

class RelayOverPcscd : public testing::Test {
protected:
    void SetUp() override {
        dir_tmp_ = std::make_unique<brix::test::TempDir>("/tmp/relay_e2e_");
        dir_ = dir_tmp_->path();
        // The port has to be known before brixd starts, as it is part of the configuration written
        // below.
        port_ = brix::test::free_port();
        ASSERT_GT(port_, 0);
        write("config.txt",
              "enable_plix no\nenable_tls_se yes\nis_external_grid no\ndouble_wait_time 0\n"
              "server_port2 127.0.0.1:" +
                  std::to_string(port_) + "\n");
        // The first PC/SC slot answers to SEID 0: its SEN file gives the application's AID.
        write("sen_0.txt", std::string("tls01 ") + kAid + "\n");
    }
    void TearDown() override { dir_tmp_.reset(); }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + name) << text; }
    std::unique_ptr<brix::test::TempDir> dir_tmp_;
    std::string dir_;
    int port_ = 0;
};

TEST_F(RelayOverPcscd, EchoByServerNameAndUnknownNameCloses) {
    brix::test::Process server({BRIXD, dir_}, dir_);
    // Connecting before this line is printed could be refused, as the port may not be listening
    // yet.
    ASSERT_TRUE(server.wait_for("Sorvane server ready on port 127.0.0.1:" + std::to_string(port_), 20000))
        << server.output();
    {
        brix::UniqueFd fd = connect_to(port_);
        ASSERT_TRUE(fd.valid());
        brix::test::ClientOptions opt;
        // The relay routes by this name: it has to equal the first word of sen_0.txt.
        opt.server_name = "tls01";
        opt.psk = psk();
        brix::test::Tls13Client c(opt, fd.get());
        ASSERT_EQ(c.handshake(), 1) << server.output();
        ASSERT_TRUE(c.write("hello over the relay\r\n"));
        EXPECT_EQ(c.read(), "hello over the relay\r\n");
        // A client that lets its session wait a second: the session goes on on a fresh
        // thread, with its slot and its record stream where they were.
        usleep(1500000);
        ASSERT_TRUE(c.write("and after a pause\r\n"));
        EXPECT_EQ(c.read(), "and after a pause\r\n");
        // The first call sends the client's close_notify, the second waits for the other side's. A
        // result of 1 means both were exchanged, so the close passed through the relay in both
        // directions.
        SSL_shutdown(c.ssl());
        EXPECT_EQ(SSL_shutdown(c.ssl()), 1);
    }
    ASSERT_TRUE(server.wait_for("Sorvane session #1 (sid) closed", 15000)) << server.output();
    ASSERT_TRUE(server.wait_for("kstate: -1 \n", 5000)) << server.output();
    EXPECT_NE(server.output().find("tls01 TLS close (sid=1)\n"), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("End of session (sid=1), 1 secure elements has been powered off\n"),
              std::string::npos);

    {
        brix::UniqueFd fd = connect_to(port_);
        ASSERT_TRUE(fd.valid());
        brix::test::ClientOptions opt;
        opt.server_name = "nobody";
        opt.psk = psk();
        // A bare hello is enough here, since the relay must close without answering. recv gives 0
        // only for an orderly close; a timeout would give -1 and fail the check.
        brix::test::Bytes hello = brix::test::client_hello(opt);
        ASSERT_EQ(send(fd.get(), hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
        char b;
        EXPECT_EQ(recv(fd.get(), &b, 1, 0), 0);
    }
    ASSERT_TRUE(server.wait_for("Sorvane session #2 (sid) closed", 15000)) << server.output();
    // Zero elements powered off shows that the unknown name never got a slot powered.
    EXPECT_TRUE(server.wait_for("End of session (sid=2), 0 secure elements has been powered off\n", 1000));

    server.signal(SIGTERM);
    // SIGTERM must lead to an orderly end: exit status 0 and the closing line in the output.
    EXPECT_EQ(server.wait_exit(10000), 0) << server.output();
    EXPECT_NE(server.output().find("End of Sorvane Server Thread\n"), std::string::npos) << server.output();
}

}  // namespace

// The test has its own main because the pcscd environment must be registered before RUN_ALL_TESTS.
// GoogleTest takes ownership of it, so it is not deleted here.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(
        new brix::test::PcscdEnvironment(std::string("name tls01\ntls_applet ") + kAid + "\ntls_psk " + kPsk + "\n"));
    return RUN_ALL_TESTS();
}
