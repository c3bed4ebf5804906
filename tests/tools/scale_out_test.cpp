// Two relay hosts behind one HAProxy, routed by a map that senmap builds from the
// hosts' own answers: brixd with a card behind pcscd (sesim over vpcd, TLS application
// "tls01") and brix_console_lib with a serial reader (sesim on a pseudo-terminal,
// "tls02"). openssl s_client reaches each element through the HAProxy address by
// name; an unknown name never reaches a host; a stopped host leaves the other serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/pcscd_env.h"
#include "tests/support/plix_instance.h"
#include "tests/support/process.h"
#include "tests/support/serial_sesim.h"
#include "tests/support/tls_client.h"
#include "tests/tools/haproxy_rig.h"
#include "tests/tools/tool_run.h"

namespace {

const char kAid[] = "A000000001544C53";

struct SClientRun {
    std::string output;
    bool echoed = false;
};

// openssl s_client by name through the port, in certificate mode (the element's
// certificate names it): sends `line` once the connection is up and waits for its echo.
SClientRun s_client(int port, const std::string& name, const std::string& line) {
    SClientRun r;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[1]);
        close(out[0]);
        std::string connect = "127.0.0.1:" + std::to_string(port);
        execlp("openssl", "openssl", "s_client", "-connect", connect.c_str(), "-servername", name.c_str(), "-tls1_3",
               "-groups", "P-256", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::string text = line + "\n";
    if (write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) r.output = "write failed\n";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, static_cast<size_t>(n));
        if (r.output.find(line + "\n") != std::string::npos) {
            r.echoed = true;
            break;
        }
    }
    close(in[1]);  // s_client ends at the end of its input
    int status;
    for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    while (ssize_t n = read(out[0], buf, sizeof buf)) {
        if (n < 0) break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    return r;
}

class ScaleOutOverPcscd : public ::testing::Test {
protected:
    void SetUp() override {
        if (brix::test::haproxy_program().empty()) GTEST_SKIP() << "haproxy is not installed (" HAPROXY_PROGRAM ")";
        pki_ = brix::test::make_test_pki();
        ASSERT_FALSE(pki_.empty());
        start_brixd();
        start_console();
        std::string err;
        ASSERT_TRUE(haproxy_.start(scratch_.dir(), {{"hostA", relay_a_}, {"hostB", relay_b_}}, &err)) << err;
        brix::test::write_file(scratch_.file("pass"), "vimbor\n");
    }

    // Host A: brixd whose first PC/SC slot (SEID 0) is sesim behind pcscd.
    void start_brixd() {
        plix_a_ = brix::test::free_port();
        relay_a_ = brix::test::free_port();
        const std::string dir = scratch_.file("hostA") + "/";
        ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
        brix::test::write_file(dir + "config.txt",
                               "is_external_grid no\ni2c_max_devices 0\nenable_tls_se yes\ndouble_wait_time 0\n"
                               "sorvane_wait_end_time 100\nserver_port 127.0.0.1:" +
                                   std::to_string(plix_a_) + "\nserver_port2 127.0.0.1:" + std::to_string(relay_a_) +
                                   "\nca_file " + pki_ + "root.pem\ncert_file " + pki_ + "server.pem\nkey_file " +
                                   pki_ + "serverkey.pem\ntrace_dir " + dir + "\n");
        brix::test::write_file(dir + "users.txt", "alice all\n");
        brix::test::write_file(dir + "sen_0.txt", std::string("tls01 ") + kAid + "\n");
        host_a_ = std::make_unique<brix::test::Process>(std::vector<std::string>{BRIXD, dir}, dir);
        ASSERT_TRUE(host_a_->wait_for("PLIX server ready on port", 20000)) << host_a_->output();
        ASSERT_TRUE(host_a_->wait_for("Sorvane server ready on port", 5000)) << host_a_->output();
    }

    // Host B: brix_console_lib whose serial reader (SEID 0) is sesim on a pseudo-terminal.
    void start_console() {
        const std::string ports = scratch_.file("ports");
        ASSERT_EQ(system(("mkdir -p " + ports).c_str()), 0);
        brix::test::write_file(ports + "/sesim.conf", std::string("name tls02\ntls_applet ") + kAid + "\n");
        std::string sesim_output;
        sesim_ = brix::test::start_serial_sesim(SESIM, ports + "/sesim.conf", ports + "/COM1", &sesim_output);
        ASSERT_TRUE(sesim_) << sesim_output;
        relay_b_ = brix::test::free_port();
        brix::test::PlixInstanceOptions o;
        o.program = BRIX_CONSOLE_LIB;
        o.pki = pki_;
        o.extra_config = "i2c_max_devices 0\nenable_tls_se yes\ndouble_wait_time 0\nserver_port2 127.0.0.1:" +
                         std::to_string(relay_b_) + "\n";
        o.files = {{"cardconfig.txt", "seid COM1/card\n"}, {"config/sen_0.txt", std::string("tls02 ") + kAid + "\n"}};
        o.env = {"BRIX_PORT_DIR=" + ports};
        std::string err;
        ASSERT_TRUE(host_b_.start(o, &err)) << err;
    }

    brix::test::RunResult senmap() {
        return brix::test::run(
            {SENMAP_PROGRAM, "--ca", pki_ + "root.pem", "--cert", pki_ + "alice.pem", "--key", pki_ + "alicekey.pem",
             "--pass-file", scratch_.file("pass"), "--map", haproxy_.map_path(), "--socket", haproxy_.socket_path(),
             "hostA=127.0.0.1:" + std::to_string(plix_a_), "hostB=127.0.0.1:" + std::to_string(host_b_.port())});
    }

    // Reaches the element by name through HAProxy: TLS 1.3 with its certificate, and
    // the line comes back.
    void expect_served(const std::string& name) {
        SCOPED_TRACE(name);
        SClientRun r = s_client(haproxy_.port(), name, "a line for " + name);
        EXPECT_TRUE(r.echoed) << r.output << haproxy_.output();
        EXPECT_NE(r.output.find("subject=CN = " + name + "\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"), std::string::npos) << r.output;
    }

    // The connection ends without a handshake, and no backend was handed it.
    void expect_refused(const std::string& name) {
        SCOPED_TRACE(name);
        int a = haproxy_.sessions("hostA"), b = haproxy_.sessions("hostB");
        SClientRun r = s_client(haproxy_.port(), name, "nobody hears this");
        EXPECT_FALSE(r.echoed);
        EXPECT_NE(r.output.find("New, (NONE), Cipher is (NONE)"), std::string::npos) << r.output;
        EXPECT_EQ(haproxy_.sessions("hostA"), a);
        EXPECT_EQ(haproxy_.sessions("hostB"), b);
    }

    brix::test::TempDir scratch_;
    std::string pki_;
    int plix_a_ = 0, relay_a_ = 0, relay_b_ = 0;
    std::unique_ptr<brix::test::Process> host_a_, sesim_;
    brix::test::PlixInstance host_b_;
    brix::test::HaproxyRig haproxy_;
};

TEST_F(ScaleOutOverPcscd, NamesRouteToTheirHostsAndAStoppedHostLeavesTheOtherServing) {
    // HAProxy starts with an empty map: every name is refused.
    expect_refused("tls01");

    brix::test::RunResult r = senmap();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(brix::test::read_file(haproxy_.map_path()),
              "# SEN -> backend, written by senmap\ntls01 hostA\ntls02 hostB\n");
    std::string shown = haproxy_.command("show map " + haproxy_.map_path());
    EXPECT_NE(shown.find(" tls01 hostA\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" tls02 hostB\n"), std::string::npos) << shown;

    expect_served("tls01");
    expect_served("tls02");
    EXPECT_EQ(haproxy_.sessions("hostA"), 1);
    EXPECT_EQ(haproxy_.sessions("hostB"), 1);
    // Neither another case nor a name that no slot carries gets through.
    expect_refused("TLS01");
    expect_refused("nobody");

    // Host B goes away: its health check takes it out, host A goes on serving.
    EXPECT_EQ(host_b_.stop(), 0);
    ASSERT_TRUE(haproxy_.wait_status("hostB", "DOWN", 5000)) << haproxy_.command("show stat");
    expect_served("tls01");
    SClientRun gone = s_client(haproxy_.port(), "tls02", "nobody hears this");
    EXPECT_FALSE(gone.echoed) << gone.output;

    // The next map leaves host B's name out, in the file and in HAProxy, and says why.
    r = senmap();
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("hostB (127.0.0.1:" + std::to_string(host_b_.port()) + "): connection refused"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("its names are left out of the map"), std::string::npos) << r.err;
    EXPECT_EQ(brix::test::read_file(haproxy_.map_path()), "# SEN -> backend, written by senmap\ntls01 hostA\n");
    shown = haproxy_.command("show map " + haproxy_.map_path());
    EXPECT_EQ(shown.find("tls02"), std::string::npos) << shown;
    expect_refused("tls02");
    expect_served("tls01");
}

}  // namespace

int main(int argc, char** argv) {
    // An s_client that ends early must fail its check, not end the test program.
    signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(
        new brix::test::PcscdEnvironment(std::string("name tls01\ntls_applet ") + kAid + "\n"));
    return RUN_ALL_TESTS();
}
