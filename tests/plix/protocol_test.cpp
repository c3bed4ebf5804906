// The script engine and its interpreter over fake readers: every reply byte for byte.
#include "plix/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/policy.h"
#include "core/reader.h"
#include "core/server_state.h"
#include "plix/engine.h"
#include "tests/core/core_fixture.h"

using brix::LineAction;
using brix::ScriptPhase;
using brix::test::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// One session's lines through the engine, as the server feeds them; returns what the
// session sends. Lines after the session ended are refused and send nothing.
class Script {
public:
    Script(brix::ServerState& server, int uid, int sid) : uid_(uid), engine_(server, sid) {}
    std::string line(const std::string& text) {
        last_ = engine_.feed(text, brix::AccessUser::by_uid(uid_));
        if (last_ != LineAction::kSend && last_ != LineAction::kSendClose) return "";
        std::string sent(engine_.reply());
        engine_.reply_sent();
        return sent;
    }
    std::string run(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines) out += line(l);
        return out;
    }
    LineAction last() const { return last_; }
    ScriptPhase phase() const { return engine_.phase(); }
    const brix::ScriptEngine& engine() const { return engine_; }

private:
    int uid_;
    brix::ScriptEngine engine_;
    LineAction last_ = LineAction::kWait;
};

// Two PC/SC readers behind the fake layer: SEIDs "0" and "1", users alice (all) and
// bob (SEID 1 only). Reader 0 chains its answers; its SEID "0" has a policy.
class Plix : public testing::Test {
protected:
    void SetUp() override {
        brix::test::FakeReader a;
        a.name = "Reader A";
        a.atr = {0x3B, 0x05, 'c', 'a', 'r', 'd', 'A'};
        a.answer = [](const Bytes& c) {
            if (c.size() >= 2 && c[1] == 0xC0) return Bytes{0x22, 0x90, 0x00};
            if (c.size() >= 2 && c[1] == 0xCA) return Bytes{0x11, 0x61, 0x01};
            if (c.size() >= 2 && c[1] == 0xB2) return Bytes(4000, 0x55);
            return Bytes{0x90, 0x00};
        };
        brix::test::FakeReader b = a;
        b.name = "Reader B";
        b.atr = {0x3B, 0x00};
        brix::test::reset_fake_readers({a, b});
        st_ = brix::test::load_and_enumerate(dir_, {{"config.txt", "enable_plix no\nreader_verbose no\n"},
                                                    {"users.txt", "alice all\nbob 1 1\ncarol 1 0\ndave 1 0\n"},
                                                    // dave may not select the default application
                                                    {"0.txt", "A000000151 no 1 carol:f1\ndefault yes 1 dave\n"},
                                                    {"f1", "FFFF0000 80CA0000\n"}});
        st_->seids.list_build();
    }
    void TearDown() override {
        for (int sid = 1; sid < 10; ++sid) brix::slot_release_session(*st_, sid);
    }
    TempDir dir_;
    std::unique_ptr<brix::ServerState> st_;
};

TEST_F(Plix, FramingAndReplyAssembly) {
    Script s(*st_, 0, 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "END\r\n"}), "BEGIN \r\n+001 000 No error\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN s\r\n", "ECHO a\r\n", "ECHO b\r\n", "END\r\n"}), "BEGIN s\r\n+009 002 b\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN s\r\n", "ECHO a APPEND\r\n", "ECHO b\r\n", "END\r\n"}),
              "BEGIN s\r\n+009 001 a\r\n+009 002 b\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN x y\r\n", "ECHO hello world\r\n", "END\r\n"}), "BEGIN \r\n+009 001 hello\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN " + std::string(64, 'n') + "\r\n", "END\r\n"}).substr(0, 72),
              "BEGIN " + std::string(64, 'n') + "\r\n");
}

// The reply is written in place: its room grows with it, keeps what it holds, and
// nothing passes the bound of kReplyRoom - 1 bytes, whichever way it is written.
TEST(ReplyText, GrowsKeepingItsTextAndCutsAtItsBound) {
    brix::ReplyText reply;
    std::string expected;
    for (int i = 0; expected.size() <= brix::ReplyText::kMax; ++i) {
        const std::string piece = "line " + std::to_string(i) + "\r\n";
        reply.append(piece);
        expected += piece;
    }
    expected.resize(brix::ReplyText::kMax);
    EXPECT_EQ(reply.size(), brix::ReplyText::kMax);
    EXPECT_EQ(reply.view(), expected);
    size_t got = 99;
    reply.open(10, &got);
    EXPECT_EQ(got, 0u);
    reply.cut(10);
    EXPECT_EQ(reply.view(), expected.substr(0, 10));
    reply.cut(20);
    EXPECT_EQ(reply.size(), 10u);
    // Its room goes back only when it holds nothing.
    reply.release();
    EXPECT_EQ(reply.view(), expected.substr(0, 10));
    reply.clear();
    reply.release();
    EXPECT_EQ(reply.view(), "");
    reply.assign("BEGIN\r\n");
    EXPECT_EQ(reply.view(), "BEGIN\r\n");
}

TEST(PlixTokens, ViewsGiveTheSameTokens) {
    const std::string many = [] {
        std::string line;
        for (int i = 0; i < 50; ++i) line += "t" + std::to_string(i) + " ";
        return line + "\r\n";
    }();
    std::vector<std::string_view> views;
    auto as_strings = [&views] { return std::vector<std::string>(views.begin(), views.end()); };
    // Longer and shorter lines one after the other into the same vector.
    for (const std::string& line : {std::string("APDU 1005 00A4040000 MORE=61 CONTINUE=9000\r\n"),
                                    std::string("END\r\n"), std::string("  a\tb \r c\n"), std::string(40, 'x') + " y",
                                    std::string("\r\n"), many, std::string(std::string("NUL\0inside ok", 14))}) {
        std::vector<std::string> whole = brix::plix_tokens(line);
        brix::plix_tokens(line.data(), line.size(), 64, &views);
        EXPECT_EQ(as_strings(), whole) << line;
        // A limit keeps the first tokens only.
        brix::plix_tokens(line.data(), line.size(), 41, &views);
        whole.resize(std::min<size_t>(whole.size(), 41));
        EXPECT_EQ(as_strings(), whole) << line;
    }
}

TEST_F(Plix, AnswerNumbersAsPrintfWritesThem) {
    Script s(*st_, 0, 1);
    s.run({"BEGIN\r\n", "POWERON 1\r\n", "END\r\n"});
    for (int number : {1, 9, 10, 99, 100, 999, 1000, 1234}) {
        std::vector<std::string> lines{"BEGIN\r\n"};
        for (int i = 1; i < number; ++i) lines.push_back("GET-VERSION\r\n");
        lines.push_back("APDU 1 00A4040000\r\n");
        lines.push_back("END\r\n");
        char reply[64];
        std::snprintf(reply, sizeof reply, "BEGIN \r\n+006 %03d 9000\r\nEND\r\n", number);
        EXPECT_EQ(s.run(lines), reply);
    }
}

TEST_F(Plix, FatalFramingErrors) {
    struct Case {
        std::vector<std::string> lines;
        std::string reply;
    };
    const std::string long_name(65, 'n');
    for (const Case& c : std::vector<Case>{
             {{"begin\r\n"}, "BEGIN\r\n-300 000 Invalid command line (begin), waiting for BEGIN\r\nEND\r\n"},
             {{"BEGIN s\r\n", "ECHO a\r\n", "BEGIN\r\n"}, "BEGIN s\r\n-301 002 Duplicate BEGIN\r\nEND\r\n"},
             {{"BEGIN " + long_name + "\r\n"}, "BEGIN " + long_name + "\r\n-302 000 Script name > 64\r\nEND\r\n"},
             {{"BEGIN s\r\n", "poweron 0\r\n"}, "BEGIN s\r\n-900 001 poweron unknown command...\r\nEND\r\n"},
             {{"BEGIN s\r\n", "POWERONX 0\r\n"}, "BEGIN s\r\n-900 001 POWERONX unknown command...\r\nEND\r\n"},
         }) {
        Script s(*st_, 0, 1);
        EXPECT_EQ(s.run(c.lines), c.reply);
        EXPECT_EQ(s.last(), LineAction::kSendClose);
    }
}

TEST_F(Plix, ErrorDropsTheRestOfTheScript) {
    Script s(*st_, 0, 1);
    EXPECT_EQ(s.run({"BEGIN t\r\n", "ECHO a APPEND\r\n", "SET-VERSION 0.30\r\n"}),
              "BEGIN t\r\n-402 002 SET-VERSION error, 0.30 is not supported\r\nEND\r\n");
    EXPECT_EQ(s.run({"ECHO dropped\r\n", "END\r\n"}), "");
    EXPECT_EQ(s.run({"BEGIN u\r\n", "GET-VERSION\r\n", "SET-VERSION 0.3\r\n", "END\r\n"}),
              "BEGIN u\r\n+002 002 Version 0.3 is running\r\nEND\r\n");
}

// What a session sends and whether it goes on, line after line: what skipping drops,
// what ends a session with its reply and what ends it without one.
TEST_F(Plix, SessionPhases) {
    const std::string error = "BEGIN t\r\n-509 001 ECHO error, value is missing\r\nEND\r\n";
    const std::string forty = [] {
        std::string line = "ECHO";
        for (int i = 1; i < 40; ++i) line += " w";
        return line + "\r\n";
    }();
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::string sent;
        LineAction last;
        ScriptPhase phase;
    } cases[] = {
        {"an error reply drops every line up to END, unknown commands and BEGIN included",
         {"BEGIN t\r\n", "ECHO\r\n", "poweron 0\r\n", "BEGIN u\r\n", "ECHO x\r\n", "APPEND\r\n"},
         error,
         LineAction::kWait,
         ScriptPhase::kSkipping},
        {"END after an error sends nothing and waits for BEGIN",
         {"BEGIN t\r\n", "ECHO\r\n", "BEGIN u\r\n", "ECHO x\r\n", "END\r\n"},
         error,
         LineAction::kWait,
         ScriptPhase::kIdle},
        {"a second END is outside any script",
         {"BEGIN t\r\n", "ECHO\r\n", "END\r\n", "END\r\n"},
         error + "BEGIN\r\n-300 000 Invalid command line (END), waiting for BEGIN\r\nEND\r\n",
         LineAction::kSendClose,
         ScriptPhase::kClosed},
        {"the BEGIN after skipping starts afresh: its name, numbers from 001",
         {"BEGIN t\r\n", "ECHO a\r\n", "ECHO\r\n", "ECHO dropped\r\n", "END\r\n", "BEGIN u\r\n", "ECHO b\r\n",
          "END\r\n"},
         "BEGIN t\r\n-509 002 ECHO error, value is missing\r\nEND\r\nBEGIN u\r\n+009 001 b\r\nEND\r\n",
         LineAction::kSend,
         ScriptPhase::kIdle},
        {"QUIT: the script runs on, its reply goes out whole, then the session ends",
         {"BEGIN s\r\n", "QUIT\r\n", "ECHO a\r\n", "END\r\n"},
         "BEGIN s\r\n+009 002 a\r\nEND\r\n",
         LineAction::kSendClose,
         ScriptPhase::kClosed},
        {"XEND kept with APPEND",
         {"BEGIN\r\n", "XEND APPEND\r\n", "GET-VERSION\r\n", "END\r\n", "BEGIN\r\n"},
         "BEGIN \r\n+012 001 XEND\r\n+002 002 0.3\r\nEND\r\n",
         LineAction::kClose,
         ScriptPhase::kClosed},
        {"QUIT then an error: the error reply does not end the session, the next END reply does",
         {"BEGIN t\r\n", "QUIT\r\n", "ECHO\r\n", "ECHO dropped\r\n", "END\r\n", "BEGIN\r\n", "ECHO b\r\n", "END\r\n"},
         "BEGIN t\r\n-509 002 ECHO error, value is missing\r\nEND\r\nBEGIN \r\n+009 001 b\r\nEND\r\n",
         LineAction::kSendClose,
         ScriptPhase::kClosed},
        {"a line of 40 tokens is taken",
         {"BEGIN\r\n", forty, "END\r\n"},
         "BEGIN \r\n+009 001 w\r\nEND\r\n",
         LineAction::kSend,
         ScriptPhase::kIdle},
        {"a line of 41 tokens ends the session, sending nothing",
         {"BEGIN\r\n", "ECHO a\r\n", forty.substr(0, forty.size() - 2) + " w\r\n", "END\r\n"},
         "",
         LineAction::kClose,
         ScriptPhase::kClosed},
        {"so does a blank line, even while skipping",
         {"BEGIN t\r\n", "ECHO\r\n", " \r\n", "END\r\n", "BEGIN\r\n"},
         error,
         LineAction::kClose,
         ScriptPhase::kClosed},
        {"a fatal reply ends the session",
         {"BEGIN\r\n", "NOPE\r\n", "END\r\n"},
         "BEGIN \r\n-900 001 NOPE unknown command...\r\nEND\r\n",
         LineAction::kClose,
         ScriptPhase::kClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script s(*st_, 0, 1);
        EXPECT_EQ(s.run(c.lines), c.sent);
        EXPECT_EQ(s.last(), c.last);
        EXPECT_EQ(s.phase(), c.phase);
    }
}

// BEGIN and END alone on their lines are read without the token scan: every phase
// must treat them as the same lines with blanks around the keyword, which take the
// scan. Lines end with CR LF or LF alone.
TEST_F(Plix, BareBeginAndEndLinesReadAsTheirScannedTwins) {
    const std::vector<std::vector<std::string>> scripts = {
        {"BEGIN\r\n", "ECHO a\r\n", "END\r\n", "BEGIN\n", "ECHO b\n", "END\n"},
        {"BEGIN\r\n", "ECHO a\r\n", "BEGIN\r\n", "ECHO b\r\n"},
        {"BEGIN\n", "ECHO\n", "BEGIN\n", "END\n", "BEGIN\n", "ECHO c\n", "END\n"},
        {"END\r\n"},
        {"END\n", "BEGIN\n"},
        {"BEGIN\r\n", "END\r\n", "END\r\n"},
    };
    // The twin of a bare line: a blank before the keyword and one behind it.
    auto scanned = [](const std::string& line) {
        const bool bare = line == "BEGIN\r\n" || line == "BEGIN\n" || line == "END\r\n" || line == "END\n";
        if (!bare) return line;
        const size_t end = line.find_first_of("\r\n");
        return " " + line.substr(0, end) + " " + line.substr(end);
    };
    for (const auto& lines : scripts) {
        SCOPED_TRACE(lines.front() + "... (" + std::to_string(lines.size()) + " lines)");
        std::vector<std::string> twins;
        for (const std::string& line : lines) twins.push_back(scanned(line));
        ASSERT_NE(twins, lines);
        Script bare(*st_, 0, 1);
        Script twin(*st_, 0, 2);
        EXPECT_EQ(bare.run(lines), twin.run(twins));
        EXPECT_EQ(bare.last(), twin.last());
        EXPECT_EQ(bare.phase(), twin.phase());
    }
}

// Skipped lines are not run: a POWERON after the error reply powers nothing.
TEST_F(Plix, SkippedCommandsAreNotRun) {
    Script s(*st_, 0, 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "SET-VERSION 1\r\n", "POWERON 1\r\n", "END\r\n"}),
              "BEGIN \r\n-402 001 SET-VERSION error, 1 is not supported\r\nEND\r\n");
    EXPECT_EQ(st_->slot_table.at(1).powered, 0);
    EXPECT_EQ(st_->slot_table.at(1).owner, -1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "POWERON 1\r\n", "END\r\n"}),
              "BEGIN \r\n+008 001 SEID 1 has been powered on\r\nEND\r\n");
}

TEST_F(Plix, CommandAnswers) {
    struct Case {
        int uid;
        std::string line;
        std::string answer;
    };
    for (const Case& c : std::vector<Case>{
             {0, "GET-VERSION", "+002 001 0.3"},
             {0, "SET-VERSION", "-502 001 SET-VERSION error, version value is missing"},
             {0, "ECHO", "-509 001 ECHO error, value is missing"},
             {0, "POWERON", "-508 001 POWERON error, SEID is missing"},
             {0, "POWERON 7", "-408 001 POWERON invalid SEID (7)"},
             {1, "POWERON 0", "-408 001 POWERON invalid SEID (0)"},
             {-1, "POWERON 0", "-408 001 POWERON invalid SEID (0)"},
             {1, "POWERON 1", "+008 001 SEID 1 has been powered on"},
             {0, "SHUTDOWN", "-507 001 SHUTDOWN error, SEID is missing"},
             {0, "SHUTDOWN x", "-407 001 SHUTDOWN invalid SEID x"},
             {0, "SHUTDOWN 1", "+007 001 SEID 1 has been powered off"},
             {0, "RESET", "-505 001 RESET error, SEID is missing"},
             {0, "RESET 9", "-405 001 RESET invalid SEID (9)"},
             // A free slot is powered off for everybody.
             {0, "RESET 1", "-705 001 RESET error, SEID 1 is powered off, POWERON is required "},
             {0, "GET-SEN", "-511 001 GET-SEN error, SEID is missing"},
             {0, "GET-SEN 9", "-511 001 GET-SEN invalid SEID (9)"},
             {0, "GET-SEN 1", "-911 001 SEID 1 has no SEN"},
             // The ATR that identification read, without powering the slot.
             {0, "ATR", "-513 001 ATR error, SEID is missing"},
             {0, "ATR 9", "-413 001 ATR invalid SEID (9)"},
             {1, "ATR 0", "-413 001 ATR invalid SEID (0)"},
             {1, "ATR 1", "+013 001 3B00"},
             {0, "SEN", "-510 001 SEN error, SEID is missing"},
             {0, "SEN 9", "-410 001 SEN invalid SEID (9)"},
             {0, "APDU 0", "-506 001 APDU error, too few parameters"},
             {0, "APDU 9 00A40400", "-406 001 APDU invalid SEID"},
             {0, "APDU 0 zz", "-506 001 APDU: invalid apdu format"},
             {0, "APDU 0 " + std::string(1026, 'A'), "-506 001 APDU: invalid apdu format"},
             {0, "APDU 0 00B0000000", "-706 001 APDU error, SEID 0 is powered off, POWERON is required "},
             {0, "XEND extra", "+012 001 XEND"},
             {0, "QUIT", "+012 001 QUIT"},
         }) {
        Script s(*st_, c.uid, 1);
        std::string reply = s.run({"BEGIN\r\n", c.line + "\r\n", "END\r\n"});
        EXPECT_NE(reply.find(c.answer + "\r\n"), std::string::npos) << c.line << " -> " << reply;
    }
}

TEST_F(Plix, AtrIsTheCardsAnswerAtPowerOn) {
    Script s(*st_, 0, 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "POWERON 0\r\n", "ATR 0\r\n", "END\r\n"}),
              "BEGIN \r\n+013 002 3B056361726441\r\nEND\r\n");
}

TEST_F(Plix, OwnershipBetweenSessions) {
    Script one(*st_, 0, 1), two(*st_, 0, 2);
    EXPECT_EQ(one.run({"BEGIN\r\n", "POWERON 0\r\n", "POWERON 0\r\n", "END\r\n"}),
              "BEGIN \r\n+008 002 warning SEID 0 was already powered, POWERON has been ignored\r\nEND\r\n");
    EXPECT_EQ(two.run({"BEGIN\r\n", "POWERON 0\r\n"}),
              "BEGIN \r\n-708 001 POWERON error, SEID 0 In Use, SHUTDOWN is required \r\nEND\r\n");
    two.run({"END\r\n"});
    EXPECT_EQ(two.run({"BEGIN\r\n", "RESET 0 WARM\r\n"}),
              "BEGIN \r\n-705 001 RESET error, SEID 0 already In Use, SHUTDOWN is required \r\nEND\r\n");
    two.run({"END\r\n"});
    EXPECT_EQ(two.run({"BEGIN\r\n", "APDU 0 00A4040000\r\n"}),
              "BEGIN \r\n-706 001 APDU error, SEID 0 already In Use, SHUTDOWN required \r\nEND\r\n");
    two.run({"END\r\n"});
    // Taking over: SHUTDOWN powers off whoever holds it.
    EXPECT_EQ(two.run({"BEGIN\r\n", "SHUTDOWN 0 APPEND\r\n", "POWERON 0 APPEND\r\n", "RESET 0 WARM\r\n", "END\r\n"}),
              "BEGIN \r\n+007 001 SEID 0 has been powered off\r\n+008 002 SEID 0 has been powered on\r\n"
              "+005 003 SEID 0 has been resetted (warm)\r\nEND\r\n");
    EXPECT_EQ(one.run({"BEGIN\r\n", "APDU 0 00B0000000\r\n"}),
              "BEGIN \r\n-706 001 APDU error, SEID 0 already In Use, SHUTDOWN required \r\nEND\r\n");
    one.run({"END\r\n"});
    // Once the slot is free again, the session that lost it is told to power it on.
    two.run({"BEGIN\r\n", "SHUTDOWN 0\r\n", "END\r\n"});
    EXPECT_EQ(one.run({"BEGIN\r\n", "APDU 0 00B0000000\r\n"}),
              "BEGIN \r\n-706 001 APDU error, SEID 0 is powered off, POWERON is required \r\nEND\r\n");
    one.run({"END\r\n"});
    EXPECT_EQ(one.run({"BEGIN\r\n", "RESET 0\r\n"}),
              "BEGIN \r\n-705 001 RESET error, SEID 0 is powered off, POWERON is required \r\nEND\r\n");
}

TEST_F(Plix, ClaimedSlotAfterAFailedExchange) {
    Script s(*st_, 0, 1);
    s.run({"BEGIN\r\n", "POWERON 1\r\n", "APDU 1 00A4040000\r\n", "END\r\n"});
    brix::test::fake_reader(1).fail_transmit = true;
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 1 00B0000000\r\n"}), "BEGIN \r\n-806 001 APDU execution error\r\nEND\r\n");
    s.run({"END\r\n"});
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 1 00B0000000\r\n"}),
              "BEGIN \r\n-706 001 APDU error, SEID 1 is powered off, POWERON is required \r\nEND\r\n");
    s.run({"END\r\n"});
    EXPECT_EQ(s.run({"BEGIN\r\n", "RESET 1\r\n"}),
              "BEGIN \r\n-705 001 RESET error, SEID 1 is powered off, POWERON is required \r\nEND\r\n");
}

TEST_F(Plix, ApduThroughTheFirewall) {
    // After the power-on the card is on its default application: the commands for it
    // are judged as after a SELECT of it, which dave may not make.
    Script dave(*st_, 3, 2);
    EXPECT_EQ(dave.run({"BEGIN\r\n", "POWERON 0\r\n", "APDU 0 00B0000000\r\n"}),
              "BEGIN \r\n-706 002 APDU error, SEID 0, no AID has been selected\r\nEND\r\n");
    dave.run({"END\r\n"});
    dave.run({"BEGIN\r\n", "SHUTDOWN 0\r\n", "END\r\n"});
    Script s(*st_, 0, 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "POWERON 0 APPEND\r\n", "APDU 0 00B0000000\r\n", "END\r\n"}),
              "BEGIN \r\n+008 001 SEID 0 has been powered on\r\n+006 002 9000\r\nEND\r\n");
    // A SELECT with P2 0C is a SELECT: the empty AID falls to the open default rule.
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 00A4040C00\r\n", "END\r\n"}), "BEGIN \r\n+006 001 9000\r\nEND\r\n");
    // CLA 01 is judged (and sent) as CLA 00.
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 01A4040003112233\r\n", "END\r\n"}), "BEGIN \r\n+006 001 9000\r\nEND\r\n");
    EXPECT_EQ(brix::test::fake_reader(0).commands.back()[0], 0x00);
    // Chained answers joined; CONTINUE checks the final status.
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 80CA9F7F00 MORE=61 CONTINUE=9000\r\n", "END\r\n"}),
              "BEGIN \r\n+006 001 11229000\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 80CA9F7F00 CONTINUE=9000\r\n"}),
              "BEGIN \r\n-006 001 APDU wrong status\r\nEND\r\n");
    s.run({"END\r\n"});
    // A later FETCH replaces an earlier one.
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 80CA9F7F00 MORE=61 FETCH=80C00000 FETCH=00C00000\r\n", "END\r\n"}),
              "BEGIN \r\n+006 001 11229000\r\nEND\r\n");
    EXPECT_EQ(brix::test::fake_reader(0).commands.back(), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x01}));
}

// Hexadecimal that is not exactly pairs of digits is refused whole, before any byte
// reaches the card: the command, and the value of every option it names. Tokens that
// name no option are still ignored.
TEST_F(Plix, MalformedHexReachesNoCard) {
    Script s(*st_, 0, 1);
    ASSERT_EQ(s.run({"BEGIN\r\n", "POWERON 0\r\n", "APDU 0 00A4040000\r\n", "END\r\n"}),
              "BEGIN \r\n+006 002 9000\r\nEND\r\n");
    const size_t sent = brix::test::fake_reader(0).commands.size();
    for (const char* apdu :
         {"00A4040G00", "80CA9F7F0", "80CA9F7F00ZZ", "0x80CA9F7F00", "80CA9F7F00-", "80CA9F7F00 MORE=6",
          "80CA9F7F00 MORE=6G", "80CA9F7F00 MORE=", "80CA9F7F00 MORE=6161", "80CA9F7F00 MORE=61 FETCH=00C0000",
          "80CA9F7F00 MORE=61 FETCH=00C0000Z", "80CA9F7F00 CONTINUE=900", "80CA9F7F00 CONTINUE=90 00",
          "80CA9F7F00 CONTINUE=9000 MORE=+1"}) {
        EXPECT_EQ(s.run({"BEGIN\r\n", std::string("APDU 0 ") + apdu + "\r\n", "END\r\n"}),
                  "BEGIN \r\n-506 001 APDU: invalid apdu format\r\nEND\r\n")
            << apdu;
    }
    EXPECT_EQ(brix::test::fake_reader(0).commands.size(), sent);
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 80ca9f7f00 LATER=zz more=6G\r\n", "END\r\n"}),
              "BEGIN \r\n+006 001 116101\r\nEND\r\n");
}

TEST_F(Plix, FirewallFiltersAndRefusals) {
    Script carol(*st_, 2, 3);
    EXPECT_EQ(carol.run({"BEGIN\r\n", "POWERON 0\r\n", "APDU 0 00A4040005A000000151\r\n", "APDU 0 80CA000000\r\n"}),
              "BEGIN \r\n-706 003 APDU error, SEID 0, APDU has been firewalled\r\nEND\r\n");
    carol.run({"END\r\n"});
    Script alice(*st_, 0, 4);
    EXPECT_EQ(alice.run({"BEGIN\r\n", "SHUTDOWN 0\r\n", "POWERON 0\r\n", "APDU 0 00A4040005A000000151\r\n"}),
              "BEGIN \r\n-706 003 SELECT error, SEID 0, invalid AID, APDU has been firewalled\r\nEND\r\n");
    alice.run({"END\r\n"});
    // The same AID, selected with another P2, on another channel or in part.
    for (const char* apdu : {"00A4040C05A000000151", "41A4040005A000000151", "00A4040003A00000"}) {
        EXPECT_EQ(alice.run({"BEGIN\r\n", std::string("APDU 0 ") + apdu + "\r\n"}),
                  "BEGIN \r\n-706 001 SELECT error, SEID 0, invalid AID, APDU has been firewalled\r\nEND\r\n")
            << apdu;
        alice.run({"END\r\n"});
    }
}

// The fetches of a chained answer are the client's commands too: a FETCH header that
// carol's filter refuses never reaches the card.
TEST_F(Plix, FetchCommandsPassTheFirewall) {
    Script carol(*st_, 2, 3);
    testing::internal::CaptureStdout();
    std::string reply =
        carol.run({"BEGIN\r\n", "POWERON 0\r\n", "APDU 0 00A4040005A000000151 MORE=90 FETCH=80CA0000\r\n"});
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, "BEGIN \r\n-706 002 APDU error, SEID 0, APDU has been firewalled\r\nEND\r\n");
    EXPECT_EQ(carol.last(), LineAction::kSend);
    EXPECT_EQ(carol.phase(), ScriptPhase::kSkipping);
    EXPECT_NE(console.find("3 80CA000000 has been firewalled...\n"), std::string::npos) << console;
    ASSERT_FALSE(brix::test::fake_reader(0).commands.empty());
    EXPECT_EQ(brix::test::fake_reader(0).commands.back()[1], 0xA4);
    carol.run({"END\r\n"});
    // A chained answer: a fetch header that the filter refuses (after its class bits are
    // cleared) ends the exchange; the default header passes.
    size_t sent = brix::test::fake_reader(0).commands.size();
    EXPECT_EQ(carol.run({"BEGIN\r\n", "APDU 0 00CA9F7F00 MORE=61 FETCH=81CA0000\r\n"}),
              "BEGIN \r\n-706 001 APDU error, SEID 0, APDU has been firewalled\r\nEND\r\n");
    EXPECT_EQ(brix::test::fake_reader(0).commands.size(), sent + 1);
    carol.run({"END\r\n"});
    EXPECT_EQ(carol.run({"BEGIN\r\n", "APDU 0 00CA9F7F00 MORE=61\r\n", "END\r\n"}),
              "BEGIN \r\n+006 001 11229000\r\nEND\r\n");
}

// The firewall follows the card: a SELECT the card refuses leaves carol judged by her
// filter on A000000151, whatever the way the SELECT took (a wrong-length re-send, a
// chained answer with a fetch), and one it accepts moves her to the open default rule.
TEST_F(Plix, ARefusedSelectKeepsTheFilterInForce) {
    const struct {
        const char* what;
        const char* select;
        Bytes answer;  // to the SELECT that reaches the card last
        bool moves;
    } cases[] = {
        {"refused", "00A4040003112233", {0x6A, 0x82}, false},
        {"refused after a wrong-length re-send", "00A4040000", {0x6A, 0x82}, false},
        {"refused, then a fetch on its status", "00A4040003112233 MORE=6A", {0x6A, 0x82}, false},
        {"wrong length", "00A4040003112233", {0x67, 0x00}, false},
        {"accepted after a wrong-length re-send", "00A4040000", {0x90, 0x00}, true},
        {"accepted with a warning", "00A4040003112233", {0x62, 0x83}, true},
        {"accepted with more data to fetch", "00A4040003112233 MORE=61", {0x61, 0x01}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes answer = c.answer;
        brix::test::fake_reader(0).answer = [answer](const Bytes& cmd) {
            if (cmd[1] == 0xA4 && cmd.size() == 5 && cmd[4] == 0) return Bytes{0x6C, 0x04};
            if (cmd[1] == 0xA4 && cmd.size() > 5 && cmd[5] == 0xA0) return Bytes{0x90, 0x00};
            if (cmd[1] == 0xA4) return answer;
            if (cmd[1] == 0xC0) return Bytes{0x22, 0x90, 0x00};
            return Bytes{0x90, 0x00};
        };
        Script carol(*st_, 2, 3);
        ASSERT_EQ(carol.run({"BEGIN\r\n", "POWERON 0\r\n", "APDU 0 00A4040005A000000151\r\n", "END\r\n"}),
                  "BEGIN \r\n+006 002 9000\r\nEND\r\n");
        std::string reply = carol.run({"BEGIN\r\n", std::string("APDU 0 ") + c.select + "\r\n", "END\r\n"});
        EXPECT_EQ(reply.rfind("BEGIN \r\n+006 001 ", 0), 0u) << reply;
        EXPECT_EQ(carol.run({"BEGIN\r\n", "APDU 0 80CA020200\r\n", "END\r\n"}),
                  c.moves ? "BEGIN \r\n+006 001 9000\r\nEND\r\n"
                          : "BEGIN \r\n-706 001 APDU error, SEID 0, APDU has been firewalled\r\nEND\r\n");
        carol.run({"END\r\n"});
        brix::slot_release_session(*st_, 3);
    }
}

// A VERIFY that the firewall refuses is named on the slot's console without its PIN.
TEST_F(Plix, RefusedVerifyShowsNoPinOnTheConsole) {
    Script dave(*st_, 3, 4);
    testing::internal::CaptureStdout();
    std::string reply = dave.run({"BEGIN\r\n", "POWERON 0\r\n", "APDU 0 002000800431323334\r\n"});
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, "BEGIN \r\n-706 002 APDU error, SEID 0, no AID has been selected\r\nEND\r\n");
    EXPECT_NE(console.find("4 0020008004******** has been firewalled...\n"), std::string::npos) << console;
    dave.run({"END\r\n"});
}

TEST_F(Plix, ResponseOverflowEndsTheSession) {
    Script s(*st_, 0, 1);
    // 4000 bytes ending in 55 55: no chaining, but the hex answer does not fit the reply.
    EXPECT_EQ(s.run({"BEGIN\r\n", "POWERON 0\r\n", "APDU 0 00A4040000\r\n", "APDU 0 80B2000000\r\n"}),
              "BEGIN \r\n-706 003 APDU Memory Error\r\nEND\r\n");
    s.run({"END\r\n"});
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 80B2000000 MORE=55\r\n"}),
              "BEGIN \r\n-706 001 APDU error, SEID 0 response overflow \r\nEND\r\n");
    EXPECT_EQ(s.last(), LineAction::kSendClose);
}

// A card that answers 90 00 to every fetch, chained on 90: no answer uses up room, the
// number of fetches ends the exchange with the overflow reply, and the session ends.
TEST_F(Plix, EndlessChainEndsWithTheOverflowReply) {
    auto fetches = std::make_shared<int>(0);
    brix::test::fake_reader(1).answer = [fetches](const Bytes& c) {
        if (c[1] == 0xC0) ++*fetches;
        // Far beyond the bound, so that an unbounded loop ends too (and answers 6F 00).
        return *fetches > 4 * brix::kMaxChainRounds ? Bytes{0x6F, 0x00} : Bytes{0x90, 0x00};
    };
    Script s(*st_, 0, 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "POWERON 1\r\n", "APDU 1 00A4040000 MORE=90\r\n"}),
              "BEGIN \r\n-706 002 APDU error, SEID 1 response overflow \r\nEND\r\n");
    EXPECT_EQ(s.last(), LineAction::kSendClose);
    EXPECT_EQ(*fetches, brix::kMaxChainRounds);
}

TEST_F(Plix, SenCommandWritesNamesAndNullDisables) {
    Script s(*st_, 0, 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 1 web01 A0000001\r\n", "GET-SEN 1\r\n", "END\r\n"}),
              "BEGIN \r\n+011 002 web01 [AID= A0000001]\r\nEND\r\n");
    EXPECT_EQ(dir_.read("sen_1.txt"), "web01 A0000001\n");
    EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 1 web02\r\n", "END\r\n"}),
              "BEGIN \r\n+010 001 SEN= web02 AID= default\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 1 null\r\n"}), "BEGIN \r\n-910 001 SEN 1 system error\r\nEND\r\n");
    s.run({"END\r\n"});
    EXPECT_EQ(dir_.read("sen_1.txt"), "null\n");
    // Back to the historical bytes of the ATR.
    EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 0\r\n", "END\r\n"}), "BEGIN \r\n+010 001 SEN= cardA AID= default\r\nEND\r\n");
    EXPECT_EQ(st_->slot_table.at(0).powered, 0);
}

// A SEN's AID is pairs of hexadecimal digits, 1 to 16 bytes: the relay would select
// what a cut AID names. Nothing is written for a refusal.
TEST_F(Plix, SenAidsAreHexadecimalPairs) {
    const std::vector<std::string> malformed = {"A0000000990", "A000009", "A0000099G",         "A0000099ZZ",
                                                "0xA0000099",  "A",       std::string(34, 'A')};
    for (const std::string& aid : malformed) {
        SCOPED_TRACE(aid);
        dir_.write("sen_1.txt", "before\n");
        Script s(*st_, 0, 1);
        EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 1 web01 " + aid + "\r\n", "END\r\n"}),
                  "BEGIN \r\n-410 001 SEN error, SEID 1, invalid AID (" + aid + ")\r\nEND\r\n");
        EXPECT_EQ(dir_.read("sen_1.txt"), "before\n");
    }
    Script s(*st_, 0, 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 1 web01 a0000099\r\n", "END\r\n"}),
              "BEGIN \r\n+010 001 SEN= web01 AID= a0000099\r\nEND\r\n");
}

// A SEN hands the application of its AID to every relay client: only a user who may use
// that application with no filter may name it, and nothing is written for a refusal.
// SEID 0 closes A000000151 to everyone but carol, whom a filter holds; the rest is open.
TEST_F(Plix, SenOpensOnlyWhatItsUserMayUseFreely) {
    const struct {
        int uid;
        const char* line;
        const char* answer;  // nullptr: the -710 refusal
    } cases[] = {
        {0, "SEN 0 web01 A000000151", nullptr},  // alice is not on the closed rule
        {2, "SEN 0 web01 A000000151", nullptr},  // carol is, with her filter
        {2, "SEN 0 web01 A0000001", nullptr},    // a partial name of the same AID
        {0, "SEN 0 web01 A0000099", "+010 001 SEN= web01 AID= A0000099"},
        {0, "SEN 0 web01", "+010 001 SEN= web01 AID= default"},  // the open default rule
        {2, "SEN 0 null", nullptr},                              // disabling opens nothing...
        {2, "SEN 0 web01 AB", nullptr},                          // ...nor does a disabling AID
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        dir_.write("sen_0.txt", "before\n");
        Script s(*st_, c.uid, 1);
        std::string reply = s.run({"BEGIN\r\n", std::string(c.line) + "\r\n", "END\r\n"});
        if (c.answer) {
            EXPECT_EQ(reply, std::string("BEGIN \r\n") + c.answer + "\r\nEND\r\n");
        } else if (std::string(c.line).find("A0000") != std::string::npos) {
            EXPECT_EQ(reply.rfind("BEGIN \r\n-710 001 SEN error, SEID 0, AID A0000", 0), 0u) << reply;
            EXPECT_EQ(dir_.read("sen_0.txt"), "before\n");
        } else {
            EXPECT_EQ(reply.find("-710"), std::string::npos) << reply;
        }
        s.run({"END\r\n"});
    }
    // Where the default access is closed, the default application is not free either.
    const brix::AccessRef before = brix::access_tables();
    auto closed = std::make_shared<brix::AccessTables>(*before);
    brix::policies_set_default_access(*closed, 0);
    brix::access_publish(closed);
    Script alice(*st_, 0, 1);
    EXPECT_EQ(alice.run({"BEGIN\r\n", "SEN 1 web02\r\n"}),
              "BEGIN \r\n-710 001 SEN error, SEID 1, AID default has been firewalled\r\nEND\r\n");
    brix::access_publish(before);
}

// A name routes to one slot: a SEN that another slot carries is refused and left where
// it is; the slot that carries it may be named again.
TEST_F(Plix, SenNamesOneSlot) {
    Script s(*st_, 0, 1);
    ASSERT_EQ(s.run({"BEGIN\r\n", "SEN 1 web01\r\n", "END\r\n"}),
              "BEGIN \r\n+010 001 SEN= web01 AID= default\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 0 web01 A0000099\r\n"}),
              "BEGIN \r\n-710 001 SEN error, SEN web01 is carried by another slot\r\nEND\r\n");
    s.run({"END\r\n"});
    EXPECT_FALSE(dir_.exists("sen_0.txt"));
    EXPECT_EQ(st_->slot_table.find_by_sen("web01", 5), 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 1 web01 A0000099\r\n", "END\r\n"}),
              "BEGIN \r\n+010 001 SEN= web01 AID= A0000099\r\nEND\r\n");
    // Names that differ in case are two names, as the relay reads them.
    EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 0 WEB01\r\n", "END\r\n"}),
              "BEGIN \r\n+010 001 SEN= WEB01 AID= default\r\nEND\r\n");
}

// Two cards with the same historical bytes: the first keeps the name, and the start
// says so.
TEST(PlixSenAtStart, SharedSensAreReported) {
    brix::test::FakeReader a;
    a.name = "Reader A";
    a.atr = {0x3B, 0x05, 'c', 'a', 'r', 'd', 'A'};
    brix::test::FakeReader b = a;
    b.name = "Reader B";
    brix::test::FakeReader c = a;
    c.name = "Reader C";
    c.atr = {0x3B, 0x05, 'c', 'a', 'r', 'd', 'C'};
    brix::test::reset_fake_readers({a, b, c});
    TempDir dir;
    auto st = brix::test::load_and_enumerate(dir, {{"config.txt", "enable_plix no\nreader_verbose no\n"}});
    testing::internal::CaptureStdout();
    brix::identify_all_slots(*st);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("** SEN cardA of reader# 001 is also the SEN of reader# 000, which keeps it\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("** SEN cardC"), std::string::npos) << out;
    EXPECT_EQ(st->slot_table.find_by_sen("cardA", 5), 0);
}

TEST_F(Plix, ListAllOrRestricted) {
    Script s(*st_, 1, 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "LIST\r\n", "END\r\n"}), "BEGIN \r\n+004 001 1 0 999 \r\nEND\r\n");
    st_->settings.restricted_seid_list = 1;
    EXPECT_EQ(s.run({"BEGIN\r\n", "LIST\r\n", "END\r\n"}), "BEGIN \r\n+004 001 1 \r\nEND\r\n");
    Script all(*st_, 0, 1), nobody(*st_, -1, 1);
    EXPECT_EQ(all.run({"BEGIN\r\n", "LIST\r\n", "END\r\n"}), "BEGIN \r\n+004 001 1 0 999  \r\nEND\r\n");
    EXPECT_EQ(nobody.run({"BEGIN\r\n", "LIST\r\n", "END\r\n"}), "BEGIN \r\n+004 001 \r\nEND\r\n");
}

// A quoted token as long as a whole input line: every reply still ends with its line
// end and END, within the reply's room, and an error line keeps the text around the
// quote.
TEST_F(Plix, LongTokensKeepTheReplyFrame) {
    const std::string token(17000, 'x');
    const std::string cut(1024, 'x');
    // The answer of a long ECHO fills the room up to the END line.
    const std::string echo_head = "BEGIN \r\n+009 001 ";
    const std::string echo = echo_head + std::string(brix::kReplyRoom - 1 - echo_head.size() - 7, 'x') + "\r\nEND\r\n";
    struct Case {
        std::vector<std::string> lines;
        std::string reply;
    } cases[] = {
        {{"BEGIN", "ECHO " + token, "END"}, echo},
        {{"BEGIN", "POWERON " + token}, "BEGIN \r\n-408 001 POWERON invalid SEID (" + cut + ")\r\nEND\r\n"},
        {{"BEGIN", "RESET " + token}, "BEGIN \r\n-405 001 RESET invalid SEID (" + cut + ")\r\nEND\r\n"},
        {{"BEGIN", "SHUTDOWN " + token}, "BEGIN \r\n-407 001 SHUTDOWN invalid SEID " + cut + "\r\nEND\r\n"},
        {{"BEGIN", "SEN " + token}, "BEGIN \r\n-410 001 SEN invalid SEID (" + cut + ")\r\nEND\r\n"},
        {{"BEGIN", "GET-SEN " + token}, "BEGIN \r\n-511 001 GET-SEN invalid SEID (" + cut + ")\r\nEND\r\n"},
        {{"BEGIN", "SET-VERSION " + token},
         "BEGIN \r\n-402 001 SET-VERSION error, " + cut + " is not supported\r\nEND\r\n"},
        {{"BEGIN", token}, "BEGIN \r\n-900 001 " + cut + " unknown command...\r\nEND\r\n"},
        {{token}, "BEGIN\r\n-300 000 Invalid command line (" + cut + "), waiting for BEGIN\r\nEND\r\n"},
        {{"BEGIN " + token}, "BEGIN " + cut + "\r\n-302 000 Script name > 64\r\nEND\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.back().substr(0, 20));
        Script s(*st_, 0, 1);
        std::string reply;
        for (const std::string& l : c.lines) reply += s.line(l + "\r\n");
        EXPECT_EQ(reply, c.reply);
        EXPECT_LT(reply.size(), brix::kReplyRoom);
    }
    // Behind answers kept with APPEND the long echo takes what is left.
    Script s(*st_, 0, 1);
    std::vector<std::string> lines{"BEGIN\r\n"};
    for (int i = 0; i < 5; ++i) lines.push_back("ECHO " + std::string(1000, 'a') + " APPEND\r\n");
    lines.push_back("ECHO " + token + "\r\n");
    lines.push_back("END\r\n");
    std::string reply = s.run(lines);
    EXPECT_EQ(reply.size(), brix::kReplyRoom - 1);
    EXPECT_EQ(reply.substr(reply.size() - 8), "x\r\nEND\r\n");
    EXPECT_NE(reply.find("\r\n+009 006 xxx"), std::string::npos);
}

// APPEND behind the first argument is the flag wherever it stands: it sets keep and is
// never taken as a value.
TEST_F(Plix, AppendIsAFlagWhereverItStands) {
    struct Case {
        std::vector<std::string> lines;
        std::string reply;
    } cases[] = {
        {{"SEN 1 web01 APPEND", "GET-SEN 1"},
         "BEGIN \r\n+010 001 SEN= web01 AID= default\r\n+011 002 web01 [AID= default]\r\nEND\r\n"},
        {{"POWERON 1", "RESET 1 APPEND WARM", "ECHO b"},
         "BEGIN \r\n+005 002 SEID 1 has been resetted (warm)\r\n+009 003 b\r\nEND\r\n"},
        {{"ECHO a APPEND b", "ECHO c"}, "BEGIN \r\n+009 001 a\r\n+009 002 c\r\nEND\r\n"},
        // The first argument is a value, and a last APPEND still sets keep.
        {{"ECHO APPEND", "ECHO c"}, "BEGIN \r\n+009 001 APPEND\r\n+009 002 c\r\nEND\r\n"},
        {{"POWERON 1", "APDU 1 00A4040000 APPEND CONTINUE=9000", "ECHO c"},
         "BEGIN \r\n+006 002 9000\r\n+009 003 c\r\nEND\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines[c.lines.size() - 2]);
        Script s(*st_, 0, 1);
        std::vector<std::string> lines{"BEGIN\r\n"};
        for (const std::string& l : c.lines) lines.push_back(l + "\r\n");
        lines.push_back("END\r\n");
        EXPECT_EQ(s.run(lines), c.reply);
        brix::slot_release_session(*st_, 1);
    }
    EXPECT_EQ(dir_.read("sen_1.txt"), "web01\n");
}

TEST_F(Plix, ReplyRoomRunsOut) {
    Script s(*st_, 0, 1);
    std::vector<std::string> lines{"BEGIN\r\n"};
    std::string big(60, 'e');
    for (int i = 0; i < 200; ++i) lines.push_back("ECHO " + big + " APPEND\r\n");
    std::string reply = s.run(lines);
    EXPECT_NE(reply.find(" memory error\r\n"), std::string::npos);
    // An error reply, not a fatal one: the rest of the script is dropped.
    EXPECT_EQ(s.phase(), ScriptPhase::kSkipping);
    EXPECT_LT(reply.size(), brix::kReplyRoom);
    EXPECT_LT(s.engine().reply().size(), brix::kReplyRoom);
}

}  // namespace
