// The relay listener of a real brixd: admission by the open-session cap, and the lines
// it prints after each session. No reader is needed: clients that never send a
// ClientHello keep their sessions open until server_cnx_timeout2.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/core/core_fixture.h"
#include "tests/support/process.h"
#include "tests/support/tls_client.h"

namespace {

int connect_to(int port) {
    return brix::test::connect_loopback(port);
}

TEST(SorvaneServer, CapHoldsNewSessionsUntilOneEnds) {
    brix::test::TempDir dir;
    int port = brix::test::free_port();
    dir.write("config.txt",
              "is_external_grid no\nenable_plix no\nenable_tls_se yes\nnb_session_max 2\n"
              "server_cnx_timeout2 2500\nserver_port2 127.0.0.1:" +
                  std::to_string(port) + "\n");
    brix::test::Process server({BRIXD, dir.path()}, dir.path(), {brix::test::kNoPcscd});
    ASSERT_TRUE(server.wait_for("Sorvane server ready on port 127.0.0.1:", 10000)) << server.output();

    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(connect_to(port));
        ASSERT_GE(clients.back(), 0);
    }
    // Three sessions are open (more than the cap of 2): the fourth waits in the backlog.
    ASSERT_TRUE(server.wait_for("Sorvane session #3 (sid) opened", 5000)) << server.output();
    EXPECT_FALSE(server.wait_for("Sorvane session #4 (sid) opened", 1000)) << server.output();
    // The silent clients time out; then the fourth is taken in.
    EXPECT_TRUE(server.wait_for("Sorvane session #4 (sid) opened", 8000)) << server.output();
    EXPECT_TRUE(server.wait_for("Sorvane session #4 (sid) closed", 8000)) << server.output();
    EXPECT_NE(server.output().find("kstate: \n"), std::string::npos) << server.output();
    for (int fd : clients) close(fd);

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(5000), 0);
    EXPECT_NE(server.output().find("Open_Sessions = 0\n"), std::string::npos);
}

// Sessions whose clients close first: the counters come back to 0, and the orderly stop
// of the listener prints no accept error.
TEST(SorvaneServer, ClosedClientsLeaveTheCountersEven) {
    brix::test::TempDir dir;
    int port = brix::test::free_port();
    dir.write("config.txt",
              "is_external_grid no\nenable_plix no\nenable_tls_se yes\ndouble_wait_time 0\n"
              "server_port2 127.0.0.1:" +
                  std::to_string(port) + "\n");
    brix::test::Process server({BRIXD, dir.path()}, dir.path(), {brix::test::kNoPcscd});
    ASSERT_TRUE(server.wait_for("Sorvane server ready on port 127.0.0.1:", 10000)) << server.output();
    for (int i = 1; i <= 5; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_TRUE(server.wait_for("Sorvane session #" + std::to_string(i) + " (sid) closed", 5000))
            << server.output();
    }
    EXPECT_TRUE(server.wait_for("Sorvane session #5 (sid) closed (total #sessions 0) inuse: 0 balance: 0\n", 2000))
        << server.output();
    EXPECT_EQ(server.output().find("shutdow error"), std::string::npos) << server.output();

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(5000), 0);
    EXPECT_EQ(server.output().find("unable to accept client"), std::string::npos) << server.output();
}

// Without a pause between accepts, the cap still holds exactly: each session is counted
// before its thread has started.
TEST(SorvaneServer, CapIsExactHoweverLateSessionThreadsStart) {
    brix::test::TempDir dir;
    int port = brix::test::free_port();
    dir.write("config.txt",
              "is_external_grid no\nenable_plix no\nenable_tls_se yes\nnb_session_max 2\n"
              "nb_session_per_sec 100000\nserver_cnx_timeout2 3000\nserver_port2 127.0.0.1:" +
                  std::to_string(port) + "\n");
    brix::test::Process server({BRIXD, dir.path()}, dir.path(), {brix::test::kNoPcscd});
    ASSERT_TRUE(server.wait_for("Sorvane server ready on port 127.0.0.1:", 10000)) << server.output();
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(connect_to(port));
        ASSERT_GE(clients.back(), 0);
    }
    ASSERT_TRUE(server.wait_for("Sorvane session #3 (sid) opened", 5000)) << server.output();
    EXPECT_FALSE(server.wait_for("Sorvane session #4 (sid) opened", 1500)) << server.output();
    for (int fd : clients) close(fd);
}

}  // namespace
