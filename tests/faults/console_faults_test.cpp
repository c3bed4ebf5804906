// Faults under a running brix_console_lib: its serial reader (sesim on a
// pseudo-terminal) goes silent or is unplugged, its grid server dies or never
// answers, its trace folder cannot be written. Each fault ends only the work on the
// faulty slot; the other slots keep serving, and the faulty one serves a new script
// once the fault is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/plix_instance.h"
#include "tests/support/quiet_peer.h"
#include "tests/support/serial_sesim.h"
#include "tests/support/tls_client.h"

using brix::test::PlixInstance;
using brix::test::PlixInstanceOptions;
using brix::test::QuietPeer;
using brix::test::TlsClient;

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The scripts and their answers on each kind of slot.
const char kSerialScript[] = "BEGIN\r\nPOWERON 2 APPEND\r\nAPDU 2 00A4040000 APPEND\r\nAPDU 2 80CA010100\r\nEND\r\n";
const char kSerialAnswer[] =
    "BEGIN \r\n+008 001 SEID 2 has been powered on\r\n+006 002 9000\r\n+006 003 48656C6C6F9000\r\nEND\r\n";
const char kI2cScript[] = "BEGIN\r\nPOWERON 1005 APPEND\r\nAPDU 1005 00A4040000\r\nEND\r\n";
const char kI2cAnswer[] = "BEGIN \r\n+008 001 SEID 1005 has been powered on\r\n+006 002 9000\r\nEND\r\n";
const char kGridScript[] = "BEGIN\r\nPOWERON 1006 APPEND\r\nAPDU 1006 00A4040000\r\nEND\r\n";
const char kGridAnswer[] = "BEGIN \r\n+008 001 SEID 1006 has been powered on\r\n+006 002 9000\r\nEND\r\n";
const char kApduFailed[] = "BEGIN \r\n-806 001 APDU execution error\r\nEND\r\n";

// The time limit of the serial line and of the grid client: long enough for a
// session on another slot to run its whole script meanwhile, even under a sanitizer.
constexpr int kFaultLimitMs = 6000;

// A console server whose table holds a grid slot (SEID 1006, served by a brixd or a
// peer of the test), an I2C slot (SEID 1005) and a serial reader (slot number 2, sesim
// on a pseudo-terminal whose fault switch is the file serial_fault).
class ConsoleFaults : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = brix::test::make_test_pki();
        ASSERT_FALSE(pki_.empty());
        ports_dir_ = std::make_unique<brix::test::TempDir>("/tmp/brixfaults.");
        ports_ = ports_dir_->dir();
        fault_ = ports_ + "/serial_fault";
        ASSERT_TRUE(brix::test::write_file(ports_ + "/sesim.conf",
                                           "name card01\ndata 80CA0101 48656C6C6F\nfault_file " + fault_ + "\n"));
        plug_serial();
    }

    void TearDown() override {
        console_.stop();
        upstream_.stop();
        sesim_.reset();
        ports_dir_.reset();
    }

    void plug_serial() {
        std::string sesim_output;
        sesim_ = brix::test::start_serial_sesim(SESIM, ports_ + "/sesim.conf", ports_ + "/COM1", &sesim_output);
        ASSERT_TRUE(sesim_) << sesim_output;
    }

    // The upstream brixd on port (0: any free port) for the grid slot.
    void start_upstream(int port = 0) {
        PlixInstanceOptions up;
        up.program = BRIXD;
        up.pki = pki_;
        up.server_cert = "server-rsa";
        if (port != 0) up.extra_config = "server_port 127.0.0.1:" + std::to_string(port) + "\n";
        std::string err;
        ASSERT_TRUE(upstream_.start(up, &err)) << err;
        grid_port_ = port != 0 ? port : upstream_.port();
    }

    void start_console(const std::string& extra = "") {
        PlixInstanceOptions o;
        o.program = BRIX_CONSOLE_LIB;
        o.pki = pki_;
        o.extra_config =
            "i2c_max_devices 1\ni2c_first_adr 5\nis_external_grid yes\ngrid_server 127.0.0.1\n"
            "grid_port " +
            std::to_string(grid_port_) + "\ngrid_first_slot 1006\ngrid_timeout " + std::to_string(kFaultLimitMs) +
            "\n" + extra;
        o.files = {
            {"cardconfig.txt", "stimeout " + std::to_string(kFaultLimitMs) + "\nseid COM1/card\n"},
        };
        for (auto& f : brix::test::grid_credential_files(pki_)) o.files.push_back(f);
        o.env = {"BRIX_PORT_DIR=" + ports_};
        std::string err;
        ASSERT_TRUE(console_.start(o, &err)) << err;
    }

    std::unique_ptr<TlsClient> connect() {
        auto c = std::make_unique<TlsClient>();
        std::string e;
        EXPECT_TRUE(c->connect(console_.port(), pki_ + "root.pem", pki_ + "alice.pem", pki_ + "alicekey.pem", &e)) << e;
        return c;
    }

    static std::string run(TlsClient& c, const std::string& script) {
        EXPECT_TRUE(c.send(script));
        return c.read_reply(20000);
    }

    // Runs the failing script on `faulty` while a second session works on another
    // slot: the second answer comes while the faulty exchange still waits for its
    // time limit (kFaultLimitMs), and the faulty script fails once that has passed.
    void expect_fault_ends_only_its_script(TlsClient& faulty, const std::string& script, const std::string& other,
                                           const std::string& other_answer) {
        auto start = Clock::now();
        ASSERT_TRUE(faulty.send(script));
        auto bystander = connect();
        EXPECT_EQ(run(*bystander, other), other_answer) << console_.process().output();
        EXPECT_EQ(faulty.read_reply(100), "") << "a session on a healthy slot waited for the faulty one";
        EXPECT_EQ(faulty.read_reply(20000), kApduFailed) << console_.process().output();
        EXPECT_GE(ms_since(start), kFaultLimitMs);
        EXPECT_LT(ms_since(start), kFaultLimitMs + 6000);
    }

    std::string pki_, ports_, fault_;
    std::unique_ptr<brix::test::TempDir> ports_dir_;
    int grid_port_ = 0;
    PlixInstance upstream_, console_;
    std::unique_ptr<brix::test::Process> sesim_;
};

TEST_F(ConsoleFaults, ASerialDeviceThatGoesSilentFailsOnlyItsExchangeAndServesAgain) {
    start_upstream();
    start_console();
    auto a = connect();
    ASSERT_EQ(run(*a, kSerialScript), kSerialAnswer) << console_.process().output();
    ASSERT_TRUE(brix::test::write_file(fault_, "silent\n"));
    expect_fault_ends_only_its_script(*a, "BEGIN\r\nAPDU 2 00A4040000\r\nEND\r\n", kGridScript, kGridAnswer);
    ASSERT_EQ(unlink(fault_.c_str()), 0);
    // The session that saw the fault powers the reader on again; so does a new one.
    EXPECT_EQ(run(*a, kSerialScript), kSerialAnswer) << console_.process().output();
    EXPECT_EQ(run(*a, "BEGIN\r\nSHUTDOWN 2\r\nEND\r\n"), "BEGIN \r\n+007 001 SEID 2 has been powered off\r\nEND\r\n");
    auto b = connect();
    EXPECT_EQ(run(*b, kSerialScript), kSerialAnswer) << console_.process().output();
}

TEST_F(ConsoleFaults, ASerialDeviceUnpluggedAndPluggedAgainServesANewScript) {
    start_upstream();
    start_console();
    auto a = connect();
    ASSERT_EQ(run(*a, kSerialScript), kSerialAnswer) << console_.process().output();
    // Unplugged: the device ends and its pseudo-terminal closes under the open port.
    sesim_->signal(SIGKILL);
    sesim_->wait_exit(5000);
    auto start = Clock::now();
    EXPECT_EQ(run(*a, "BEGIN\r\nAPDU 2 00A4040000\r\nEND\r\n"), kApduFailed) << console_.process().output();
    EXPECT_LT(ms_since(start), kFaultLimitMs) << "an unplugged device fails at once, not at the time limit";
    auto b = connect();
    EXPECT_EQ(run(*b, kI2cScript), kI2cAnswer);
    EXPECT_EQ(run(*a, "BEGIN\r\nPOWERON 2\r\nEND\r\n"), "BEGIN \r\n-908 001 POWERON SEID 2 system error\r\nEND\r\n");
    plug_serial();
    EXPECT_EQ(run(*a, kSerialScript), kSerialAnswer) << console_.process().output();
}

TEST_F(ConsoleFaults, AGridServerThatDiesMidSessionFailsOnlyItsSlotUntilItIsBack) {
    start_upstream();
    start_console();
    auto a = connect();
    ASSERT_EQ(run(*a, kGridScript), kGridAnswer) << console_.process().output();
    const int port = grid_port_;
    upstream_.process().signal(SIGKILL);
    upstream_.process().wait_exit(5000);
    auto start = Clock::now();
    EXPECT_EQ(run(*a, "BEGIN\r\nAPDU 1006 00A4040000\r\nEND\r\n"), kApduFailed) << console_.process().output();
    EXPECT_LT(ms_since(start), 3000);
    auto b = connect();
    EXPECT_EQ(run(*b, kSerialScript), kSerialAnswer);
    EXPECT_EQ(run(*a, "BEGIN\r\nPOWERON 1006\r\nEND\r\n"),
              "BEGIN \r\n-908 001 POWERON SEID 1006 system error\r\nEND\r\n");
    upstream_.stop();
    start_upstream(port);
    EXPECT_EQ(run(*a, kGridScript), kGridAnswer) << console_.process().output();
}

TEST_F(ConsoleFaults, AGridServerThatNeverAnswersFailsOnlyItsExchange) {
    // Connection 1 answers the power-on and then nothing; connection 2 answers all.
    QuietPeer peer(pki_, {QuietPeer::Mode::kPowerOnOnly, QuietPeer::Mode::kAnswerAll});
    grid_port_ = peer.port();
    start_console();
    auto a = connect();
    ASSERT_EQ(run(*a, "BEGIN\r\nPOWERON 1006\r\nEND\r\n"),
              "BEGIN \r\n+008 001 SEID 1006 has been powered on\r\nEND\r\n")
        << console_.process().output();
    expect_fault_ends_only_its_script(*a, "BEGIN\r\nAPDU 1006 00A4040000\r\nEND\r\n", kSerialScript, kSerialAnswer);
    EXPECT_TRUE(console_.process().wait_for(
        "** Grid server: no answer within " + std::to_string(kFaultLimitMs) + " ms\n", 3000))
        << console_.process().output();
    EXPECT_EQ(run(*a, kGridScript), kGridAnswer) << console_.process().output();
    EXPECT_EQ(peer.connections(), 2);
}

// Session logs that cannot be created (the trace folder is under a regular file), and
// names of logs that something else holds (each a link, here to /dev/full, a full
// disk): the sessions run, the first without logs and each saying so once on channel 0,
// the second with logs under free numbers, each move said once. Neither needs
// privileges, so it holds when the tests run as root.
TEST_F(ConsoleFaults, SessionsRunWhenTheirLogsCannotBeOpenedOrWritten) {
    const std::string blocker = ports_ + "/a-file";
    ASSERT_TRUE(brix::test::write_file(blocker, "not a folder\n"));
    const std::string full = ports_ + "/full/";
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    for (int sid = 1; sid <= 8; ++sid) {
        ASSERT_EQ(symlink("/dev/full", (full + "plix_log_" + std::to_string(sid) + ".txt").c_str()), 0);
    }
    start_upstream();
    for (const std::string& dir : {blocker + "/logs/", full}) {
        SCOPED_TRACE(dir);
        start_console("plix_log yes\ntrace_dir " + dir + "\n");
        auto a = connect();
        auto b = connect();
        EXPECT_EQ(run(*a, kSerialScript), kSerialAnswer) << console_.process().output();
        EXPECT_EQ(run(*b, kI2cScript), kI2cAnswer) << console_.process().output();
        a.reset();
        b = connect();
        EXPECT_EQ(run(*b, kGridScript), kGridAnswer) << console_.process().output();
        EXPECT_TRUE(console_.process().running());
        if (dir == full) {
            b.reset();
            ASSERT_TRUE(console_.process().wait_for("closed (total #sessions 0)\n", 5000))
                << console_.process().output();
            // The first session moves past every link; the numbers it drew are no later
            // session's (which of them meets a link depends on when each comes).
            const std::string out = console_.process().output();
            console_.stop();
            EXPECT_NE(out.find("** session log " + full +
                               "plix_log_1.txt is taken (a symbolic link): session 1 "
                               "logs to " +
                               full + "plix_log_"),
                      std::string::npos)
                << out;
            EXPECT_EQ(out.find("not created"), std::string::npos) << out;
            continue;
        }
        for (int sid = 1; sid <= 3; ++sid) {
            std::string line =
                "** session log " + dir + "plix_log_" + std::to_string(sid) + ".txt not created: Not a directory\n";
            EXPECT_TRUE(console_.process().wait_for(line, 3000)) << console_.process().output();
            const std::string& out = console_.process().output();
            EXPECT_EQ(out.find(line), out.rfind(line)) << "said more than once: " << line;
        }
        console_.stop();
    }
}

// Two sessions fight over the same slots: one powers them and exchanges, the other
// takes them over with SHUTDOWN each round. Every script gets a whole reply with no
// system error, and once both have gone every slot serves a new session.
TEST_F(ConsoleFaults, SessionsThatTakeEachOthersSlotsLeaveThemSound) {
    start_upstream();
    start_console();
    auto a = connect();
    auto b = connect();
    auto fight = [](TlsClient* c, const std::string& script, std::vector<std::string>* replies) {
        for (int round = 0; round < 12; ++round) {
            if (!c->send(script)) return;
            replies->push_back(c->read_reply(20000));
        }
    };
    std::vector<std::string> holder_replies, taker_replies;
    std::thread holder(fight, a.get(),
                       "BEGIN\r\nPOWERON 1005 APPEND\r\nAPDU 1005 00A4040000 APPEND\r\n"
                       "POWERON 2 APPEND\r\nAPDU 2 00A4040000\r\nEND\r\n",
                       &holder_replies);
    std::thread taker(fight, b.get(),
                      "BEGIN\r\nSHUTDOWN 2 APPEND\r\nSHUTDOWN 1005 APPEND\r\nPOWERON 2 APPEND\r\n"
                      "APDU 2 00A4040000 APPEND\r\nPOWERON 1005 APPEND\r\nAPDU 1005 00A4040000\r\nEND\r\n",
                      &taker_replies);
    holder.join();
    taker.join();
    ASSERT_EQ(holder_replies.size(), 12u);
    ASSERT_EQ(taker_replies.size(), 12u);
    for (const auto* replies : {&holder_replies, &taker_replies}) {
        for (const std::string& r : *replies) {
            EXPECT_EQ(r.compare(0, 8, "BEGIN \r\n"), 0) << r;
            EXPECT_GE(r.size(), 5u);
            EXPECT_EQ(r.compare(r.size() - 5, 5, "END\r\n"), 0) << r;
            EXPECT_EQ(r.find("-806"), std::string::npos) << r;
            EXPECT_EQ(r.find("-908"), std::string::npos) << r;
        }
    }
    a.reset();
    b.reset();
    auto c = connect();
    EXPECT_EQ(run(*c, kI2cScript), kI2cAnswer) << console_.process().output();
    EXPECT_EQ(run(*c, kSerialScript), kSerialAnswer) << console_.process().output();
}

}  // namespace
