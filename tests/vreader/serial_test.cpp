// Serial readers end to end: the exported functions against a device on a
// pseudo-terminal, in each device mode. Each test runs in a process of its own (the
// settings and the reader table are process-wide).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/vreader/pty_peer.h"
#include "vreader/vreader.h"

namespace {

using brix::test::PtyPeer;
using Lines = std::vector<std::string>;
constexpr LONG kFail = -1;
const std::string kOK = "OK\r\n";

// Answers by table; lines it does not know get `fallback` (nothing when empty).
PtyPeer::Handler device(std::map<std::string, std::string> replies, std::string fallback = kOK) {
    return [replies, fallback](const std::string& line) -> std::optional<std::string> {
        auto it = replies.find(line);
        if (it != replies.end()) return it->second;
        if (fallback.empty()) return std::nullopt;
        return fallback;
    };
}

// A mode-0 device that answers "OK" to "echo" only from the n-th time on.
PtyPeer::Handler echo_after(int n) {
    auto count = std::make_shared<int>(0);
    return [count, n](const std::string& line) -> std::optional<std::string> {
        if (line == "echo") return ++*count >= n ? kOK : std::string("BUSY\r\n");
        return kOK;
    };
}

long elapsed_ms(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

class SerialTest : public ::testing::Test {
protected:
    // A device on COM<port> of a private port folder, and a cardconfig.txt naming it.
    void start(PtyPeer::Handler handler, const std::string& config, int port = 1) {
        peer_ = std::make_unique<PtyPeer>(std::move(handler));
        ASSERT_TRUE(peer_->ok());
        ASSERT_TRUE(dir_.link("COM" + std::to_string(port), peer_->slave_path()));
        ASSERT_TRUE(dir_.write("cardconfig.txt", config));
        setenv("BRIX_CARDCONFIG", dir_.file("cardconfig.txt").c_str(), 1);
        setenv("BRIX_PORT_DIR", dir_.dir().c_str(), 1);
        ASSERT_EQ(initlib(), 0);
    }
    LONG connect(const char* name, SCARDHANDLE* h, DWORD* proto = nullptr) {
        DWORD p = 0;
        return SCardConnect(1, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, h, proto ? proto : &p);
    }
    // Transmits and returns the response as bytes; rc tells success.
    std::vector<uint8_t> transmit(SCARDHANDLE h, const std::vector<uint8_t>& cmd, LONG* rc, DWORD room = 258) {
        std::vector<uint8_t> rsp(room + 8, 0xEE);
        DWORD len = room;
        *rc = SCardTransmit(h, SCARD_PCI_T1, cmd.data(), static_cast<DWORD>(cmd.size()), nullptr, rsp.data(), &len);
        for (size_t i = room; i < rsp.size(); i++) EXPECT_EQ(rsp[i], 0xEE) << "written past the caller's room";
        rsp.resize(*rc == SCARD_S_SUCCESS ? len : 0);
        return rsp;
    }
    speed_t line_speed() {
        struct termios tio;
        EXPECT_EQ(tcgetattr(peer_->slave_fd(), &tio), 0);
        return cfgetospeed(&tio);
    }
    brix::test::TempDir dir_;
    std::unique_ptr<PtyPeer> peer_;
};

TEST_F(SerialTest, ModeZeroRetriesEchoAndReportsTheReader) {
    start(echo_after(3), "seid COM1/first\nsbaud 9600\n");
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    ASSERT_EQ(connect("COM1/first", &h, &proto), SCARD_S_SUCCESS);
    EXPECT_EQ(h, 2048);
    EXPECT_EQ(proto, 2u);
    EXPECT_EQ(peer_->lines(), (Lines{"echo", "echo", "echo", "on2"}));
    EXPECT_EQ(line_speed(), B115200) << "device mode 0 runs at 115200 whatever sbaud says";

    char name[32];
    DWORD name_len = sizeof name;
    DWORD state = 0;
    uint8_t atr[33];
    std::memset(atr, 0xEE, sizeof atr);
    DWORD atr_len = sizeof atr;
    ASSERT_EQ(SCardStatus(h, name, &name_len, &state, &proto, atr, &atr_len), SCARD_S_SUCCESS);
    EXPECT_STREQ(name, "COM1/first");
    EXPECT_EQ(name_len, sizeof "COM1/first");
    // pcsc-lite's terms for a card that is in, powered and set to its protocol.
    EXPECT_EQ(state, DWORD(SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC));
    EXPECT_NE(state & SCARD_PRESENT, 0u);
    const uint8_t expected[] = {0x3B, 0x07, 0x43, 0x4F, 0x4D, 0x58, 0x30, 0x30, 0x31, 0x00};
    ASSERT_EQ(atr_len, 9u);
    EXPECT_EQ(std::memcmp(atr, expected, sizeof expected), 0);
    EXPECT_EQ(atr[10], 0xEE);

    // Buffers too small for the name or the ATR are refused, untouched.
    std::memset(atr, 0xEE, sizeof atr);
    atr_len = 8;
    EXPECT_EQ(SCardState(h, &state, &proto, atr, &atr_len), kFail);
    EXPECT_EQ(atr[0], 0xEE);
    name_len = 10;
    atr_len = sizeof atr;
    std::memset(name, 'Z', sizeof name);
    EXPECT_EQ(SCardStatus(h, name, &name_len, &state, &proto, atr, &atr_len), kFail);
    EXPECT_EQ(name[0], 'Z');
    // Exactly nine bytes of room: the ATR without its trailing zero.
    atr_len = 9;
    ASSERT_EQ(SCardState(h, &state, &proto, atr, &atr_len), SCARD_S_SUCCESS);
    EXPECT_EQ(atr[9], 0xEE);
    EXPECT_EQ(state, 32u) << "SCardState keeps the library's own state values";
    EXPECT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(peer_->lines().back(), "off");
    EXPECT_EQ(SCardState(h, &state, &proto, atr, &atr_len), kFail);
    EXPECT_EQ(state, 1u);
    state = 0;
    name_len = sizeof name;
    EXPECT_EQ(SCardStatus(h, name, &name_len, &state, &proto, atr, &atr_len), kFail);
    EXPECT_EQ(state, DWORD(SCARD_UNKNOWN));
}

TEST_F(SerialTest, ModeZeroGivesUpAfterFiveEchoesAndClosesThePort) {
    start(echo_after(100), "seid COM1/a\ndebug 1\n");
    SCARDHANDLE h = 5;
    EXPECT_EQ(connect("COM1/a", &h), kFail);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(peer_->lines(), Lines(5, "echo"));

    // The failed handshake released the port: the same reader connects once the
    // device answers, and with debug set the handshake says "debug".
    peer_->set_handler(echo_after(1));
    ASSERT_EQ(connect("COM1/a", &h), SCARD_S_SUCCESS);
    Lines all = peer_->lines();
    EXPECT_EQ(Lines(all.begin() + 5, all.end()), (Lines{"echo", "debug", "on2"}));
    // A connected reader is busy: its port is not shared.
    SCARDHANDLE again = 0;
    EXPECT_EQ(connect("COM1/a", &again), kFail);
}

TEST_F(SerialTest, SilentDeviceFailsAfterFiveReplyLimits) {
    start(device({}, ""), "seid COM1/a\nstimeout 150\n");
    SCARDHANDLE h = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(connect("COM1/a", &h), kFail);
    long ms = elapsed_ms(t0);
    EXPECT_GE(ms, 5 * 150);
    EXPECT_LT(ms, 5 * 150 + 1500);
}

TEST_F(SerialTest, ModeOneRunsTheScriptBetweenNodebugAndOn) {
    start(device({{"", "Ready\r\n"}}), "seid COM1/a\nsmode 1\nsbaud 9600\ncmd \"set key 01\"\ncmd select applet\n");
    SCARDHANDLE h = 0;
    ASSERT_EQ(connect("COM1/a", &h), SCARD_S_SUCCESS);
    EXPECT_EQ(peer_->lines(), (Lines{"", "nodebug", "set key 01", "select applet", "on"}));
    EXPECT_EQ(line_speed(), B9600);
}

TEST_F(SerialTest, ModeOneFailsOnAScriptLineWithoutOK) {
    start(device({{"", "Ready\r\n"}, {"bad", "ERROR\r\n"}}), "seid COM1/a\nsmode 1\ncmd bad\ncmd never\n");
    SCARDHANDLE h = 0;
    EXPECT_EQ(connect("COM1/a", &h), kFail);
    EXPECT_EQ(peer_->lines(), (Lines{"", "nodebug", "bad"}));
}

struct ScriptCase {
    const char* label;
    std::string script;  // cmd lines
    std::map<std::string, std::string> replies;
    bool connects;
    Lines sent;
};

TEST_F(SerialTest, ModeHundredScripts) {
    const std::vector<ScriptCase> cases = {
        {"empty script connects at once", "", {}, true, {}},
        {"null OK passes", "cmd null OK\n", {{"", "OK\r\n"}}, true, {""}},
        {"null OK fails on ERROR", "cmd null OK\ncmd later\n", {{"", "ERROR\r\n"}}, false, {""}},
        {"null OK fails on an empty reply", "cmd null OK\n", {{"", "\r\n"}}, false, {""}},
        {"null without argument takes any reply", "cmd null\ncmd go\n", {{"", "whatever\r\n"}}, true, {"", "go"}},
        {"host-side lines send nothing",
         "cmd reset\ncmd dtr 1\ncmd rts 0\ncmd wait\ncmd stimeout\ncmd go\n",
         {},
         true,
         {"go"}},
        {"a device line answered ERROR fails",
         "cmd init 1 2\ncmd never\n",
         {{"init 1 2", "ERROR 5\r\n"}},
         false,
         {"init 1 2"}},
        {"a device line answered with no word fails", "cmd init\n", {{"init", "  \r\n"}}, false, {"init"}},
        // A tab is no word separator in a script line: these go to the device whole.
        {"a tab does not make a wait", "cmd wait\t250\n", {{"wait\t250", "OK\r\n"}}, true, {"wait\t250"}},
        {"a tab does not make a null", "cmd null\tOK\n", {{"null\tOK", "ERROR\r\n"}}, false, {"null\tOK"}},
        {"a tab does not make a step", "cmd dtr\t1\ncmd go\n", {}, true, {"dtr\t1", "go"}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const ScriptCase& c = cases[i];
        SCOPED_TRACE(c.label);
        // Every case gets its own process-wide script: initlib appends cmd lines, so
        // each case runs in a child process.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            start(device(c.replies), "seid COM1/a\nsmode 100\nstimeout 500\n" + c.script, 1);
            SCARDHANDLE h = 0;
            bool ok = connect("COM1/a", &h) == SCARD_S_SUCCESS;
            bool same = peer_->lines() == c.sent;
            _exit((ok == c.connects ? 0 : 1) | (same ? 0 : 2) | (HasFailure() ? 4 : 0));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "connect result";
        EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "lines sent";
        EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "set-up";
    }
}

TEST_F(SerialTest, ModeHundredWaitsBannerAndShorterLimit) {
    // The device greets after the empty line with a banner line of its own.
    start(device({{"", "OK\r\nWelcome v1\r\n"}, {"ping", "PONG\r\n"}}, ""),
          "seid COM1/a\nsmode 100\ncmd wait 250\ncmd null OK\ncmd banner\ncmd ping\ncmd stimeout 300\ncmd quiet\n");
    SCARDHANDLE h = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(connect("COM1/a", &h), kFail) << "the silent 'quiet' line fails within the new limit";
    long ms = elapsed_ms(t0);
    EXPECT_GE(ms, 250 + 300);
    EXPECT_LT(ms, 250 + 300 + 1500) << "stimeout 300 replaced the 60 s limit";
    EXPECT_EQ(peer_->lines(), (Lines{"", "ping", "quiet"}));
}

TEST_F(SerialTest, ApduExchanges) {
    start(device({{"A 00A4040000", "6A82\r\n"},
                  {"A 0001", "ERROR\r\n"},
                  {"A 0002", "\r\n"},
                  {"A 0003",
                   "9f\x80\xFF"
                   "10\r\n"},
                  {"A 0004", "01020304059000\r\n"},
                  {"A 0005", "12zz9000\r\n"}}),
          "seid COM1/a\nseid COM2/b\n", 2);
    SCARDHANDLE h = 0;
    ASSERT_EQ(connect("COM2/b", &h), SCARD_S_SUCCESS);
    EXPECT_EQ(h, 2049);
    struct Case {
        std::vector<uint8_t> cmd;
        LONG rc;
        std::vector<uint8_t> rsp;
        DWORD room;
    } cases[] = {
        {{0x00, 0xA4, 0x04, 0x00, 0x00}, SCARD_S_SUCCESS, {0x6A, 0x82}, 258},
        {{0x00, 0x01}, kFail, {}, 258},
        {{0x00, 0x02}, SCARD_S_SUCCESS, {}, 258},
        {{0x00, 0x03}, SCARD_S_SUCCESS, {0x9F, 0x10}, 258},  // high-bit bytes dropped
        {{0x00, 0x04}, SCARD_S_SUCCESS, {1, 2, 3, 4, 5, 0x90, 0x00}, 7},
        {{0x00, 0x04}, kFail, {}, 6},    // one byte too many for the room
        {{0x00, 0x05}, kFail, {}, 258},  // not hexadecimal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.cmd));
        LONG rc = 0;
        std::vector<uint8_t> rsp = transmit(h, c.cmd, &rc, c.room);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(rsp, c.rsp);
    }
}

// A device whose every answer comes a byte at a time, each a little late: lines are
// joined whatever the pieces, within each answer's time limit.
TEST_F(SerialTest, AnswersThatArriveAByteAtATime) {
    start(device({}), "seid COM1/a\n");
    peer_->set_handler([this](const std::string& line) -> std::optional<std::string> {
        const std::string reply = line == "A 0004" ? "01020304059000\r\n" : kOK;
        for (char c : reply) {
            peer_->send(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return std::nullopt;
    });
    SCARDHANDLE h = 0;
    ASSERT_EQ(connect("COM1/a", &h), SCARD_S_SUCCESS);
    LONG rc = 0;
    EXPECT_EQ(transmit(h, {0x00, 0x04}, &rc), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0x90, 0x00}));
    EXPECT_EQ(rc, SCARD_S_SUCCESS);
}

TEST_F(SerialTest, CommandLengthAndOverlongReplies) {
    std::string longline(2000, '1');
    // 600 bytes of data and the status word: 1204 digits.
    std::string answer602;
    for (int i = 0; i < 600; i++) answer602 += "5A";
    answer602 += "9000";
    start(device({{"echo", kOK},
                  {"on2", kOK},
                  {"A 00", longline + "\r\n"},
                  {"A 01", "9000\r\n"},
                  {"A 02", answer602 + "\r\n"}},
                 "6D00\r\n"),
          "seid COM1/a\n");
    SCARDHANDLE h = 0;
    ASSERT_EQ(connect("COM1/a", &h), SCARD_S_SUCCESS);
    LONG rc = 0;
    std::vector<uint8_t> max(300, 0xAB);
    EXPECT_EQ(transmit(h, max, &rc), (std::vector<uint8_t>{0x6D, 0x00}));
    std::string expected = "A ";
    for (int i = 0; i < 300; i++) expected += "AB";
    EXPECT_EQ(peer_->lines().back(), expected);
    size_t before = peer_->lines().size();
    max.push_back(0xAB);
    transmit(h, max, &rc);
    EXPECT_EQ(rc, kFail) << "301 command bytes do not fit the line";
    EXPECT_EQ(peer_->lines().size(), before) << "nothing is sent";

    // A reply longer than the reply buffer fails the exchange, however much room the
    // caller has: a cut reply would lose its status word. The next exchange reads its
    // own reply.
    for (const std::vector<uint8_t>& cmd : {std::vector<uint8_t>{0x00}, std::vector<uint8_t>{0x02}}) {
        SCOPED_TRACE(int(cmd[0]));
        std::vector<uint8_t> rsp = transmit(h, cmd, &rc, 1024);
        EXPECT_EQ(rc, kFail);
        EXPECT_EQ(rsp.size(), 0u);
        EXPECT_EQ(transmit(h, {0x01}, &rc), (std::vector<uint8_t>{0x90, 0x00}));
        EXPECT_EQ(rc, SCARD_S_SUCCESS);
    }
}

TEST_F(SerialTest, LateReplyIsNotTakenForTheNextAnswer) {
    // The device answers "A 01" only after 800 ms, when the 500 ms limit has passed.
    start(
        [](const std::string& line) -> std::optional<std::string> {
            if (line == "A 01") std::this_thread::sleep_for(std::chrono::milliseconds(800));
            if (line.rfind("A ", 0) == 0) return "90" + line.substr(2) + "\r\n";
            return kOK;
        },
        "seid COM1/a\nsmode 100\nstimeout 500\n");
    SCARDHANDLE h = 0;
    ASSERT_EQ(connect("COM1/a", &h), SCARD_S_SUCCESS);
    LONG rc = 0;
    EXPECT_EQ(transmit(h, {0x01}, &rc), std::vector<uint8_t>{});
    EXPECT_EQ(rc, kFail);
    // Let the late answer arrive before the next line goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (uint8_t cmd : {0x02, 0x03, 0x04}) {
        SCOPED_TRACE(int(cmd));
        EXPECT_EQ(transmit(h, {cmd}, &rc), (std::vector<uint8_t>{0x90, cmd}));
        EXPECT_EQ(rc, SCARD_S_SUCCESS);
    }
}

TEST_F(SerialTest, EndlessReplyEndsAtTheReplyLimit) {
    start(device({}, ""), "seid COM1/a\nsmode 100\nstimeout 300\n");
    SCARDHANDLE h = 0;
    ASSERT_EQ(connect("COM1/a", &h), SCARD_S_SUCCESS);
    // Digits without a line feed, a few every millisecond, for at most three seconds.
    std::atomic<bool> stop{false};
    std::thread talker([&] {
        auto t0 = std::chrono::steady_clock::now();
        while (!stop && elapsed_ms(t0) < 3000) {
            peer_->send("0123456789ABCDEF");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    LONG rc = 0;
    transmit(h, {0x00}, &rc);
    long ms = elapsed_ms(t0);
    stop = true;
    talker.join();
    EXPECT_EQ(rc, kFail);
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 1500) << "the limit holds while bytes keep coming";
}

TEST_F(SerialTest, UnknownSpeedFailsTheConnectWithAMessage) {
    start(device({}), "seid COM1/a\nsmode 100\nsbaud 12345\n");
    SCARDHANDLE h = 0;
    ::testing::internal::CaptureStderr();
    LONG rc = connect("COM1/a", &h);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, kFail);
    EXPECT_EQ(h, 0);
    EXPECT_NE(err.find("sbaud 12345 is not a serial speed"), std::string::npos) << err;
    EXPECT_NE(err.find(dir_.file("COM1")), std::string::npos) << err;
}

TEST_F(SerialTest, PortNumbersNameTheirDevice) {
    for (int port : {9, 10, 123}) {
        SCOPED_TRACE(port);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string name = "COM" + std::to_string(port) + "/x";
            start(echo_after(1), "seid " + name + "\n", port);
            SCARDHANDLE h = 0;
            _exit(connect(name.c_str(), &h) == SCARD_S_SUCCESS && h == 2048 && !HasFailure() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST_F(SerialTest, SerialAndRemoteNumbersMakeTheirHandles) {
    start(echo_after(1), "seid h:1/remote\nseid COM1/serial\n");
    SCARDHANDLE h = 0;
    ASSERT_EQ(connect("COM1/serial", &h), SCARD_S_SUCCESS);
    EXPECT_EQ(h, 2049);
    DWORD state = 0, proto = 0;
    uint8_t atr[10];
    DWORD atr_len = sizeof atr;
    ASSERT_EQ(SCardState(h, &state, &proto, atr, &atr_len), SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(atr + 2), 7), "COMX002");
    EXPECT_EQ(atr[9], 0);
}

}  // namespace
