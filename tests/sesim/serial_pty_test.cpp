// The sesim program as a serial device: the test is the host, on the pty path that
// sesim links, speaking the line protocol with CR LF lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "sesim/unique_fd.h"
#include "tests/support/files.h"

namespace {

using Clock = std::chrono::steady_clock;
using sesim::UniqueFd;

// The angle brackets keep it apart from any reply the tests expect.
const char kSilence[] = "<no reply>";

// The host side of the port: raw mode, one line out, one line back.
class Host {
public:
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal. Raw mode turns off
    // echo and the translation of CR and LF, which would alter the lines. The flush drops whatever
    // arrived before it.
    bool open(const std::string& path) {
        fd_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!fd_.valid()) return false;
        termios t;
        if (::tcgetattr(fd_.get(), &t) != 0) return false;
        ::cfmakeraw(&t);
        ::tcsetattr(fd_.get(), TCSANOW, &t);
        ::tcflush(fd_.get(), TCIOFLUSH);
        return true;
    }
    void close() { fd_.reset(); }

    // Returns nothing because ASSERT_EQ needs a void function; a partial write is a failure of the
    // test.
    void send(const std::string& line) {
        std::string out = line + "\r\n";
        ASSERT_EQ(::write(fd_.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    }
    // One reply line with its CR LF removed, or kSilence when none ends in time.
    std::string read_line(int timeout_ms = 3000) {
        std::string line;
        // One deadline for the whole line, so single bytes trickling in do not extend it.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) return kSilence;
            pollfd p{fd_.get(), POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the check above then decides
            // whether time is left.
            if (::poll(&p, 1, left) != 1) continue;
            char c;
            if (::read(fd_.get(), &c, 1) != 1) return kSilence;
            if (c == '\n') break;
            line.push_back(c);
        }
        // The LF is already gone, so a proper line ends in CR here, and a bare CR LF gives an
        // empty string. A reply that ended in LF alone comes back marked and cannot match.
        if (line.empty() || line.back() != '\r') return "<reply without CR: " + line + ">";
        line.pop_back();
        return line;
    }
    std::string ask(const std::string& line, int timeout_ms = 3000) {
        send(line);
        return read_line(timeout_ms);
    }

private:
    UniqueFd fd_;
};

class SerialDevice : public ::testing::Test {
protected:
    void SetUp() override {
        dir_tmp_ = std::make_unique<brix::test::TempDir>("/tmp/sesim-serial-");
        dir_ = dir_tmp_->dir();
        port_ = dir_ + "/COM3";
    }
    void TearDown() override {
        host_.close();
        stop_sesim();
        ::unlink(port_.c_str());
        dir_tmp_.reset();
    }

    // Starts sesim with the serial device at port_ and opens it as the host.
    void start(std::vector<std::string> options) {
        std::vector<std::string> args = {SESIM, "--serial", port_};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        auto deadline = Clock::now() + std::chrono::seconds(5);
        struct stat st;
        while (::lstat(port_.c_str(), &st) != 0) {
            ASSERT_LT(Clock::now(), deadline) << "sesim made no link at " << port_;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(host_.open(port_));
    }

    void stop_sesim() {
        // Lets TearDown follow a test that has already stopped sesim. It also matters for the -1
        // set below: kill with pid -1 would signal every process the test may reach.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // sesim has to handle SIGTERM and exit with 0; dying from the signal fails here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    std::unique_ptr<brix::test::TempDir> dir_tmp_;
    std::string dir_, port_;
    pid_t pid_ = -1;
    Host host_;
};

// Shows which layer answers: ERROR comes from the line protocol, for bad hexadecimal, a refused
// exchange or a card that is off, while a status word comes from the card. Three bytes are valid
// hexadecimal but no full command header, hence 6700.
TEST_F(SerialDevice, DeviceMode0HandshakeAndApdus) {
    start({"--fixed", "80CA", "0102039000", "--refuse", "80FE"});
    EXPECT_EQ(host_.ask("echo"), "OK");
    host_.ask("debug");  // the host ignores this reply; it must still come as a line
    EXPECT_EQ(host_.ask("on2"), "OK");
    EXPECT_EQ(host_.ask("A 80CA000000"), "0102039000");
    EXPECT_EQ(host_.ask("A 00A4040005A0000000FF"), "6A82");
    EXPECT_EQ(host_.ask("A 80FE0000"), "ERROR") << "transport failure on demand";
    EXPECT_EQ(host_.ask("A 80CA00"), "6700") << "the card judges a short command";
    EXPECT_EQ(host_.ask("A 80CA0G00"), "ERROR") << "not hexadecimal";
    EXPECT_EQ(host_.ask("off"), "OK");
    EXPECT_EQ(host_.ask("A 80CA000000"), "ERROR") << "card is off";
}

// The line named by --serial-error gets ERROR, while the similar "set speed 1" gets OK. An empty
// line is answered with "Ready" unless --serial-empty-reply says otherwise, as in the next test.
TEST_F(SerialDevice, DeviceMode1HandshakeWithScriptLines) {
    start({"--serial-error", "set speed 9"});
    EXPECT_EQ(host_.ask("A 80CA000000"), "ERROR") << "not powered before the handshake";
    EXPECT_EQ(host_.ask(""), "Ready");
    EXPECT_EQ(host_.ask("nodebug"), "OK");
    EXPECT_EQ(host_.ask("set speed 1"), "OK");
    EXPECT_EQ(host_.ask("set speed 9"), "ERROR");
    EXPECT_EQ(host_.ask("on"), "OK");
    EXPECT_EQ(host_.ask("A 0084000008"), "9000");
}

// The host flushes its input while opening, and a banner sent before that would be lost; the delay
// of 50 ms leaves room for it. The last command is GET RESPONSE with nothing waiting, hence 6985.
TEST_F(SerialDevice, DeviceMode100BannerAndNull) {
    start({"--serial-banner", "SESIM v1", "--serial-banner-delay", "50", "--serial-empty-reply", "OK", "--serial-error",
           "bad line"});
    EXPECT_EQ(host_.read_line(), "SESIM v1") << "banner comes without being asked";
    EXPECT_EQ(host_.ask(""), "OK");
    EXPECT_EQ(host_.ask("bad line"), "ERROR");
    EXPECT_EQ(host_.ask("on"), "OK");
    EXPECT_EQ(host_.ask("A 00C0000010"), "6985");
}

// Counting starts at each open. Two echoes stay silent, and from the third on they are answered,
// the fourth included. The expected silences use 300 ms so that the test does not wait the full 3
// seconds for each.
TEST_F(SerialDevice, OnlyTheThirdEchoOfEachOpenIsAnswered) {
    start({"--serial-echo-ok-at", "3"});
    EXPECT_EQ(host_.ask("echo", 300), kSilence);
    EXPECT_EQ(host_.ask("echo", 300), kSilence);
    EXPECT_EQ(host_.ask("echo"), "OK");
    EXPECT_EQ(host_.ask("echo"), "OK");
    host_.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // sesim notices the close
    ASSERT_TRUE(host_.open(port_));
    EXPECT_EQ(host_.ask("echo", 300), kSilence) << "a new open starts counting again";
}

TEST_F(SerialDevice, SilentDeviceNeverAnswers) {
    start({"--serial-silent"});
    EXPECT_EQ(host_.ask("echo", 300), kSilence);
    EXPECT_EQ(host_.ask("", 300), kSilence);
}

// The whole long line must give a single ERROR. If its tail were taken as another line, the second
// ask would read that reply instead of 9000.
TEST_F(SerialDevice, OverlongLineIsRefusedAndTheNextOneServed) {
    start({"--serial-power-on"});
    EXPECT_EQ(host_.ask("A " + std::string(3000, '0')), "ERROR");
    EXPECT_EQ(host_.ask("A 80CA000000"), "9000") << "powered at open, line buffer clean";
}

TEST_F(SerialDevice, LinkIsRemovedWhenSesimEnds) {
    start({});
    host_.close();
    // Waits until the process has ended, so the link cannot still be about to go when lstat looks.
    stop_sesim();
    struct stat st;
    EXPECT_NE(::lstat(port_.c_str(), &st), 0);
}

}  // namespace
