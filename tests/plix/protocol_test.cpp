// The script interpreter over fake readers: every reply byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/reader.h"
#include "core/settings.h"
#include "core/slots.h"
#include "plix/protocol.h"
#include "tests/core/core_fixture.h"

using brix::ScriptState;
using brix_test::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// Drives a script through the interpreter the way a session does and returns what the
// session would send.
class Script {
public:
    Script(int uid, int sid) : uid_(uid), sid_(sid) {}
    std::string line(const std::string& text) {
        auto t = brix::plix_tokens(text);
        if (st_.counter == 0 && st_.skipping) {
            if (!t.empty() && t[0] == "END") st_.skipping = false;
            return "";
        }
        int r = brix::plix_run_command(st_, t, uid_, sid_);
        last_ = r;
        if (r == brix::kPlixQuit) {
            st_.end_after_reply = 1;
            r = 0;
        }
        if (st_.counter == 1) st_.counter = 2;
        else if (st_.counter > 1) ++st_.counter;
        if (r == brix::kPlixError) st_.skipping = true;
        if (r == 0) return "";
        std::string sent = st_.reply;
        st_.reset_after_reply();
        return sent;
    }
    std::string run(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines) out += line(l);
        return out;
    }
    int last() const { return last_; }
    ScriptState& state() { return st_; }

private:
    ScriptState st_;
    int uid_, sid_;
    int last_ = 0;
};

// Two PC/SC readers behind the fake layer: SEIDs "0" and "1", users alice (all) and
// bob (SEID 1 only). Reader 0 chains its answers; its SEID "0" has a policy.
class Plix : public testing::Test {
protected:
    void SetUp() override {
        fake_pcsc::Reader a;
        a.name = "Reader A";
        a.atr = {0x3B, 0x05, 'c', 'a', 'r', 'd', 'A'};
        a.answer = [](const Bytes& c) {
            if (c.size() >= 2 && c[1] == 0xC0) return Bytes{0x22, 0x90, 0x00};
            if (c.size() >= 2 && c[1] == 0xCA) return Bytes{0x11, 0x61, 0x01};
            if (c.size() >= 2 && c[1] == 0xB2) return Bytes(4000, 0x55);
            return Bytes{0x90, 0x00};
        };
        fake_pcsc::Reader b = a;
        b.name = "Reader B";
        b.atr = {0x3B, 0x00};
        fake_pcsc::reset({a, b});
        brix_test::load_and_enumerate(dir_, {{"config.txt", "enable_plix no\nreader_verbose no\n"},
                                             {"users.txt", "alice all\nbob 1 1\ncarol 1 0\n"},
                                             {"0.txt", "A000000151 no 1 carol:f1\ndefault yes 0\n"},
                                             {"f1", "FFFF0000 80CA0000\n"}});
        brix::seid_list_build();
    }
    void TearDown() override {
        for (int sid = 1; sid < 10; ++sid) brix::slot_release_session(sid);
    }
    TempDir dir_;
};

TEST_F(Plix, FramingAndReplyAssembly) {
    Script s(0, 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "END\r\n"}), "BEGIN \r\n+001 000 No error\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN s\r\n", "ECHO a\r\n", "ECHO b\r\n", "END\r\n"}), "BEGIN s\r\n+009 002 b\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN s\r\n", "ECHO a APPEND\r\n", "ECHO b\r\n", "END\r\n"}),
              "BEGIN s\r\n+009 001 a\r\n+009 002 b\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN x y\r\n", "ECHO hello world\r\n", "END\r\n"}), "BEGIN \r\n+009 001 hello\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN " + std::string(64, 'n') + "\r\n", "END\r\n"}).substr(0, 72),
              "BEGIN " + std::string(64, 'n') + "\r\n");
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
        Script s(0, 1);
        EXPECT_EQ(s.run(c.lines), c.reply);
        EXPECT_EQ(s.last(), brix::kPlixFatal);
    }
}

TEST_F(Plix, ErrorDropsTheRestOfTheScript) {
    Script s(0, 1);
    EXPECT_EQ(s.run({"BEGIN t\r\n", "ECHO a APPEND\r\n", "SET-VERSION 0.30\r\n"}),
              "BEGIN t\r\n-402 002 SET-VERSION error, 0.30 is not supported\r\nEND\r\n");
    EXPECT_EQ(s.run({"ECHO dropped\r\n", "END\r\n"}), "");
    EXPECT_EQ(s.run({"BEGIN u\r\n", "GET-VERSION\r\n", "SET-VERSION 0.3\r\n", "END\r\n"}),
              "BEGIN u\r\n+002 002 Version 0.3 is running\r\nEND\r\n");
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
             // A free slot is not this session's: ownership is checked before power.
             {0, "RESET 1", "-705 001 RESET error, SEID 1 already In Use, SHUTDOWN is required "},
             {0, "GET-SEN", "-511 001 GET-SEN error, SEID is missing"},
             {0, "GET-SEN 9", "-511 001 GET-SEN invalid SEID (9)"},
             {0, "GET-SEN 1", "-911 001 SEID 1 has no SEN"},
             {0, "SEN", "-510 001 SEN error, SEID is missing"},
             {0, "SEN 9", "-410 001 SEN invalid SEID (9)"},
             {0, "APDU 0", "-506 001 APDU error, too few parameters"},
             {0, "APDU 9 00A40400", "-406 001 APDU invalid SEID"},
             {0, "APDU 0 zz", "-506 001 APDU: invalid apdu format"},
             {0, "APDU 0 " + std::string(1026, 'A'), "-506 001 APDU: invalid apdu format"},
             {0, "APDU 0 00B0000000", "-706 001 APDU error, SEID 0 already In Use, SHUTDOWN required "},
             {0, "XEND extra", "+012 001 XEND"},
             {0, "QUIT", "+012 001 QUIT"},
         }) {
        Script s(c.uid, 1);
        std::string reply = s.run({"BEGIN\r\n", c.line + "\r\n", "END\r\n"});
        EXPECT_NE(reply.find(c.answer + "\r\n"), std::string::npos) << c.line << " -> " << reply;
    }
}

TEST_F(Plix, OwnershipBetweenSessions) {
    Script one(0, 1), two(0, 2);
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
}

TEST_F(Plix, ClaimedSlotAfterAFailedExchange) {
    Script s(0, 1);
    s.run({"BEGIN\r\n", "POWERON 1\r\n", "APDU 1 00A4040000\r\n", "END\r\n"});
    fake_pcsc::reader(1).fail_transmit = true;
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 1 00B0000000\r\n"}), "BEGIN \r\n-806 001 APDU execution error\r\nEND\r\n");
    s.run({"END\r\n"});
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 1 00B0000000\r\n"}),
              "BEGIN \r\n-706 001 APDU error, SEID 1 is powered off, POWERON is required \r\nEND\r\n");
    s.run({"END\r\n"});
    EXPECT_EQ(s.run({"BEGIN\r\n", "RESET 1\r\n"}),
              "BEGIN \r\n-705 001 RESET error, SEID 1 is powered off, POWERON is required \r\nEND\r\n");
}

TEST_F(Plix, ApduThroughTheFirewall) {
    Script s(0, 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "POWERON 0\r\n", "APDU 0 00B0000000\r\n"}),
              "BEGIN \r\n-706 002 APDU error, SEID 0, no AID has been selected\r\nEND\r\n");
    s.run({"END\r\n"});
    // A SELECT with P2 0C is no SELECT for the firewall.
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 00A4040C00\r\n"}),
              "BEGIN \r\n-706 001 APDU error, SEID 0, no AID has been selected\r\nEND\r\n");
    s.run({"END\r\n"});
    // CLA 01 is judged (and sent) as CLA 00.
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 01A4040003112233\r\n", "END\r\n"}), "BEGIN \r\n+006 001 9000\r\nEND\r\n");
    EXPECT_EQ(fake_pcsc::reader(0).commands.back()[0], 0x00);
    // Chained answers joined; CONTINUE checks the final status.
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 80CA9F7F00 MORE=61 CONTINUE=9000\r\n", "END\r\n"}),
              "BEGIN \r\n+006 001 11229000\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 80CA9F7F00 CONTINUE=9000\r\n"}),
              "BEGIN \r\n-006 001 APDU wrong status\r\nEND\r\n");
    s.run({"END\r\n"});
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 80CA9F7F00 MORE=61 FETCH=80C0000 FETCH=00C00000\r\n", "END\r\n"}),
              "BEGIN \r\n+006 001 11229000\r\nEND\r\n");
    EXPECT_EQ(fake_pcsc::reader(0).commands.back(), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x01}));
}

TEST_F(Plix, FirewallFiltersAndRefusals) {
    Script carol(2, 3);
    EXPECT_EQ(carol.run({"BEGIN\r\n", "POWERON 0\r\n", "APDU 0 00A4040005A000000151\r\n", "APDU 0 80CA000000\r\n"}),
              "BEGIN \r\n-706 003 APDU error, SEID 0, APDU has been firewalled\r\nEND\r\n");
    carol.run({"END\r\n"});
    Script alice(0, 4);
    EXPECT_EQ(alice.run({"BEGIN\r\n", "SHUTDOWN 0\r\n", "POWERON 0\r\n", "APDU 0 00A4040005A000000151\r\n"}),
              "BEGIN \r\n-706 003 SELECT error, SEID 0, invalid AID, APDU has been firewalled\r\nEND\r\n");
}

TEST_F(Plix, ResponseOverflowEndsTheSession) {
    Script s(0, 1);
    // 4000 bytes ending in 55 55: no chaining, but the hex answer does not fit the reply.
    EXPECT_EQ(s.run({"BEGIN\r\n", "POWERON 0\r\n", "APDU 0 00A4040000\r\n", "APDU 0 80B2000000\r\n"}),
              "BEGIN \r\n-706 003 APDU Memory Error\r\nEND\r\n");
    s.run({"END\r\n"});
    EXPECT_EQ(s.run({"BEGIN\r\n", "APDU 0 80B2000000 MORE=55\r\n"}),
              "BEGIN \r\n-706 001 APDU error, SEID 0 response overflow \r\nEND\r\n");
    EXPECT_EQ(s.last(), brix::kPlixFatal);
}

TEST_F(Plix, SenCommandWritesNamesAndNullDisables) {
    Script s(0, 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 1 web01 A0000001\r\n", "GET-SEN 1\r\n", "END\r\n"}),
              "BEGIN \r\n+011 002 web01 [AID= A0000001]\r\nEND\r\n");
    EXPECT_EQ(dir_.read("sen_1.txt"), "web01 A0000001\n");
    EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 1 web02\r\n", "END\r\n"}), "BEGIN \r\n+010 001 SEN= web02 AID= default\r\nEND\r\n");
    EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 1 null\r\n"}), "BEGIN \r\n-910 001 SEN 1 system error\r\nEND\r\n");
    s.run({"END\r\n"});
    EXPECT_EQ(dir_.read("sen_1.txt"), "null\n");
    // Back to the historical bytes of the ATR.
    EXPECT_EQ(s.run({"BEGIN\r\n", "SEN 0\r\n", "END\r\n"}), "BEGIN \r\n+010 001 SEN= cardA AID= default\r\nEND\r\n");
    EXPECT_EQ(brix::g_slots.at(0).powered, 0);
}

TEST_F(Plix, ListAllOrRestricted) {
    Script s(1, 1);
    EXPECT_EQ(s.run({"BEGIN\r\n", "LIST\r\n", "END\r\n"}), "BEGIN \r\n+004 001 1 0 999 \r\nEND\r\n");
    brix::g_settings.restricted_seid_list = 1;
    EXPECT_EQ(s.run({"BEGIN\r\n", "LIST\r\n", "END\r\n"}), "BEGIN \r\n+004 001 1 \r\nEND\r\n");
    Script all(0, 1), nobody(-1, 1);
    EXPECT_EQ(all.run({"BEGIN\r\n", "LIST\r\n", "END\r\n"}), "BEGIN \r\n+004 001 1 0 999  \r\nEND\r\n");
    EXPECT_EQ(nobody.run({"BEGIN\r\n", "LIST\r\n", "END\r\n"}), "BEGIN \r\n+004 001 \r\nEND\r\n");
}

TEST_F(Plix, ReplyRoomRunsOut) {
    Script s(0, 1);
    std::vector<std::string> lines{"BEGIN\r\n"};
    std::string big(60, 'e');
    for (int i = 0; i < 200; ++i) lines.push_back("ECHO " + big + " APPEND\r\n");
    std::string reply = s.run(lines);
    EXPECT_NE(reply.find(" memory error\r\n"), std::string::npos);
    EXPECT_EQ(s.last(), brix::kPlixError);
    EXPECT_LT(s.state().reply.size(), brix::kReplyRoom);
}

}  // namespace
