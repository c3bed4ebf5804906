#include "core/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/hex.h"
#include "core/config_report.h"
#include "core/idfiles.h"
#include "core/reader.h"
#include "core/sen_file.h"
#include "core/settings.h"
#include "core/slots.h"
#include "tests/core/core_fixture.h"

using brix::apdu_firewall_check;
using brix::test::TempDir;

namespace {

std::vector<uint8_t> hex(const char* text) {
    std::vector<uint8_t> b(strlen(text));
    b.resize(brix::hex_to_bytes(text, b.data(), b.size()));
    return b;
}

// The verdict, with an admitted SELECT accepted by the card (9000) unless the card's
// answer is given.
int check(brix::ServerState& st, const char* seid, const char* apdu, int uid, const char* answer = "9000") {
    auto b = hex(apdu);
    brix::Selection selection;
    int verdict = apdu_firewall_check(st, st.seids.find(seid), b.data(), b.size(), uid, &selection);
    auto rsp = hex(answer);
    brix::firewall_select_answered(st, selection, rsp.data(), rsp.size());
    return verdict;
}

brix::test::FakeReader card(const std::string& name) {
    brix::test::FakeReader r;
    r.name = name;
    return r;
}

// One grid slot (SEIDs 1010 and 0) and one PC/SC slot (SEID 1, 999).
class Firewall : public testing::Test {
protected:
    void load(const std::string& policy_1010, const std::string& extra_config = "") {
        brix::test::reset_fake_readers({card("A")});
        st_ = brix::test::load_and_enumerate(dir_,
                                             {{"config.txt", "is_external_grid yes\n" + extra_config},
                                              // Policy files are read for the SEIDs known before enumeration.
                                              {"users.txt", "alice 2 1010 0\nbob 2 1010 0\ncarol 1 1010\n"},
                                              {"1010.txt", policy_1010},
                                              {"f1.txt", "// filter\nFF FF 00 00 80 CA 00 00\n0102\n"},
                                              {"f2.txt", "00 FF 00 00 00 CA 00 00\n"}},  // INS CA, any class
                                             brix::kConsoleBuild);
    }
    int check(const char* seid, const char* apdu, int uid, const char* answer = "9000") {
        return ::check(*st_, seid, apdu, uid, answer);
    }
    // The record of a logical channel of the grid slot.
    const brix::ChannelRecord& record(int channel = 0) { return *st_->slot_table.at(0).selections.get(channel); }
    TempDir dir_;
    std::unique_ptr<brix::ServerState> st_;
};

constexpr const char* kSelectA = "00A4040005A000000151";
constexpr const char* kSelectOther = "00A4040003112233";

TEST_F(Firewall, DefaultRuleWithFilter) {
    load("default no 1 alice:f1.txt\n");
    EXPECT_EQ(check("1010", kSelectA, 0), 0);
    EXPECT_EQ(record().rule, 0);
    EXPECT_EQ(record().position, 0);
    // The class bits are cleared before the filter looks.
    for (const char* apdu : {"80CA000000", "81CA9F7F00", "83CA000000"}) EXPECT_EQ(check("1010", apdu, 0), -3) << apdu;
    EXPECT_EQ(check("1010", "80CB000000", 0), 0);
    EXPECT_EQ(check("1010", "00CA000000", 0), 0);
    EXPECT_EQ(check("1010", kSelectA, 1), -1);  // bob is not on the closed rule
}

TEST_F(Firewall, ClassByteClearedInTheCommandItself) {
    load("");
    auto b = hex("83CA000000");
    check("1010", kSelectA, 0);
    apdu_firewall_check(*st_, st_->seids.find("1010"), b.data(), b.size(), 0, nullptr);
    EXPECT_EQ(b[0], 0x80);
}

TEST_F(Firewall, OpenRuleRefusesListedUsers) {
    load("A000000151 yes 1 bob\n");
    EXPECT_EQ(check("1010", kSelectA, 1), -1);
    EXPECT_EQ(check("1010", kSelectA, 0), 0);
    EXPECT_EQ(record().rule, -1);
    EXPECT_EQ(check("1010", "80CA000000", 0), 0);  // no filter for alice
}

TEST_F(Firewall, RuleOrderFirstMatchWins) {
    load("A000000151 no 1 carol\ndefault yes 0\n");
    EXPECT_EQ(check("1010", kSelectA, 2), 0);
    EXPECT_EQ(record().rule, 0);
    EXPECT_EQ(check("1010", kSelectA, 0), -1);     // first rule matches, alice not on it
    EXPECT_EQ(check("1010", kSelectOther, 0), 0);  // falls to the open default rule
    EXPECT_EQ(record().rule, 1);
    EXPECT_EQ(record().position, -1);
}

TEST_F(Firewall, UnnamedAidFollowsDefaultAccess) {
    load("A000000151 no 1 alice\n");
    EXPECT_EQ(check("1010", kSelectOther, 1), 0);
    load("A000000151 no 1 alice\n", "se_default_access no\n");
    EXPECT_EQ(check("1010", kSelectOther, 1), -1);
    EXPECT_EQ(check("1010", kSelectA, 0), 0);
}

TEST_F(Firewall, SelectionBelongsToTheSeidUsed) {
    load("A000000151 no 1 alice\n", "se_default_access no\n");
    EXPECT_EQ(check("1010", "00B0000000", 0), -2);  // nothing selected yet
    EXPECT_EQ(check("1010", kSelectA, 0), 0);
    EXPECT_EQ(check("0", "00B0000000", 0), -2);  // same slot, other SEID
    EXPECT_EQ(check("1010", "00B0000000", 0), 0);
}

TEST_F(Firewall, ShortAndBrokenCommandsRefused) {
    load("A000000151 no 1 alice\n");
    EXPECT_EQ(check("1010", "00A404", 0), -1);
    EXPECT_EQ(check("1010", "", 0), -1);
    EXPECT_EQ(apdu_firewall_check(*st_, -1, hex("00A40400").data(), 4, 0, nullptr), -1);
}

// Every encoding of a SELECT by name is judged by the AID rules. Under the policy below
// a command judged by the AID rule refuses bob and records rule 0 for alice; one that
// falls to the open default rule records rule 1 for both; one that is no SELECT by
// name finds nothing selected; one whose Lc does not account for exactly the bytes
// that follow (with at most an Le) is refused for everybody.
TEST_F(Firewall, EverySelectByNameIsJudgedByItsAid) {
    load("A000000151 no 1 alice\ndefault yes 0\n");
    enum Judged { kAidRule, kDefaultRule, kNoSelect, kMalformed };
    struct Case {
        const char* apdu;
        Judged judged;
    } cases[] = {
        {"00A4040005A000000151", kAidRule},
        {"00A4040005A00000015100", kAidRule},  // with Le
        {"00A4040C05A000000151", kAidRule},    // no answer data
        {"00A4040205A000000151", kAidRule},    // next occurrence
        {"00A4040405A000000151", kAidRule},    // FCP
        {"03A4040005A000000151", kAidRule},    // channel 3
        {"0CA4040005A000000151", kAidRule},    // secure messaging
        {"10A4040005A000000151", kAidRule},    // chaining
        {"40A4040005A000000151", kAidRule},    // further channels
        {"4FA4040C05A000000151", kAidRule},
        {"6DA4040005A000000151", kAidRule},  // further class with secure messaging
        {"00A4040004A0000001", kAidRule},    // partial selection
        {"00A4040001A0", kAidRule},
        {"00A40400000005A000000151", kAidRule},      // extended Lc
        {"00A40400000005A0000001510000", kAidRule},  // extended Lc and Le
        {"00A4040010A0000000AA", kMalformed},        // Lc past the end
        {"00A4040005A0000001", kMalformed},
        {"00A4040003A000000151", kMalformed},      // bytes beyond Lc and one Le
        {"00A4040004A000000151", kAidRule},        // a partial AID with an Le
        {"00A404000000", kMalformed},              // neither short nor extended
        {"00A40400000005A0000001", kMalformed},    // extended Lc past the end
        {"00A40400000003A0000001", kMalformed},    // extended Lc short of the data
        {"00A4040000000000A0", kMalformed},        // extended Lc of zero with data
        {"00A40400000000", kDefaultRule},          // extended Le only
        {"00A4040006A00000015101", kDefaultRule},  // longer than the rule's AID
        {"00A4040003A00002", kDefaultRule},
        {"00A4040000", kDefaultRule},  // empty AID: the default application
        {"00A40400", kDefaultRule},
        {"00A4040005", kDefaultRule},  // Le only
        {"00A4040C00", kDefaultRule},
        {"80A4040005A000000151", kNoSelect},  // proprietary class
        {"00A4000002A000", kNoSelect},        // by file identifier
        {"00A5040005A000000151", kNoSelect},
    };
    int seid = st_->seids.find("1010");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apdu);
        for (int uid : {0, 1}) {
            st_->slot_table.at(0).selections.clear();
            int result = check("1010", c.apdu, uid);
            // The channel whose record the command moved, if any.
            int moved = -1;
            for (int channel = 0; channel < brix::kLogicalChannels; ++channel)
                if (record(channel).seid != brix::kChannelAtStart) moved = channel;
            if (c.judged == kNoSelect) {
                // An ordinary command, judged as one for the default application.
                EXPECT_EQ(result, 0);
                EXPECT_EQ(moved, -1);
            } else if (c.judged == kMalformed) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(moved, -1);
            } else if (c.judged == kAidRule && uid == 1) {
                EXPECT_EQ(result, -1);
            } else {
                EXPECT_EQ(result, 0);
                ASSERT_NE(moved, -1);
                EXPECT_EQ(record(moved).seid, seid);
                EXPECT_EQ(record(moved).rule, c.judged == kAidRule ? 0 : 1);
            }
        }
    }
}

// A channel without a record is on the card's default application (after power-on, or
// after a first SELECT that the card refused): its commands are judged as after an
// accepted SELECT of that application, and refused when the user may not select it.
TEST_F(Firewall, WithoutARecordTheDefaultApplicationJudges) {
    load("A000000151 no 1 alice\ndefault no 1 alice:f2.txt\n");
    for (const char* first_select : {"", "00A4040005A0000000AA"}) {
        SCOPED_TRACE(first_select);
        st_->slot_table.at(0).selections.clear();
        if (*first_select) {
            EXPECT_EQ(check("1010", first_select, 0, "6A82"), 0);
        }
        EXPECT_EQ(check("1010", "00A4000C023F00", 0), 0);
        EXPECT_EQ(check("1010", "00CA000000", 0), -3);      // her filter on the default application
        EXPECT_EQ(check("1010", "00A4000C023F00", 1), -2);  // bob may not select it
    }
}

// Each logical channel keeps its own record: a SELECT of alice's filtered application A
// on the channel the first class names, then INS CA in the second class, blocked only
// on the same channel. The other channels are on the default application, open to all.
TEST_F(Firewall, EachChannelIsJudgedByItsOwnRecord) {
    load("A000000151 no 1 alice:f2.txt\ndefault yes 0\n");
    const struct {
        const char* select_class;
        const char* command_class;
        bool same_channel;
    } cases[] = {
        {"00", "00", true},  {"01", "02", true},  // the first interindustry classes reach the basic channel
        {"00", "83", true},  {"40", "40", true},  // channel 4
        {"40", "00", false}, {"00", "40", false}, {"45", "45", true},  // channel 9
        {"45", "44", false}, {"4F", "4F", true},                       // channel 19
        {"6D", "4D", true},                                            // channel 17 with and without secure messaging
        {"40", "C0", true},                                            // proprietary classes of channels 4 and 8
        {"44", "C5", true},  {"40", "80", false}, {"4F", "0F", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.select_class) + " then " + c.command_class);
        st_->slot_table.at(0).selections.clear();
        ASSERT_EQ(check("1010", (std::string(c.select_class) + "A4040005A000000151").c_str(), 0), 0);
        EXPECT_EQ(check("1010", (std::string(c.command_class) + "CA000000").c_str(), 0), c.same_channel ? -3 : 0);
    }
    // The low bits of a further interindustry class name the channel: they reach the card.
    auto b = hex("45CA000000");
    apdu_firewall_check(*st_, st_->seids.find("1010"), b.data(), b.size(), 0, nullptr);
    EXPECT_EQ(b[0], 0x45);
}

// MANAGE CHANNEL moves the records when the card accepts it: a closed channel forgets its
// selection, a channel opened from the basic channel starts on the default application,
// one opened from another channel on the application selected there, and an opening
// whose channel is not known leaves nothing to judge by on channels 1-19.
TEST_F(Firewall, ManageChannelMovesTheRecords) {
    load("A000000151 no 1 alice:f2.txt\ndefault yes 0\n");
    const char* kSelectOn4 = "40A4040005A000000151";
    ASSERT_EQ(check("1010", kSelectOn4, 0), 0);
    EXPECT_EQ(check("1010", "0070800400", 0, "6A81"), 0);  // refused by the card
    EXPECT_EQ(check("1010", "40CA000000", 0), -3);
    EXPECT_EQ(check("1010", "0070800400", 0), 0);
    EXPECT_EQ(check("1010", "40CA000000", 0), 0);
    ASSERT_EQ(check("1010", kSelectOn4, 0), 0);
    EXPECT_EQ(check("1010", "4070800000", 0), 0);  // P2 00: the channel it goes to
    EXPECT_EQ(check("1010", "40CA000000", 0), 0);

    ASSERT_EQ(check("1010", "44A4040005A000000151", 0), 0);  // channel 8
    EXPECT_EQ(check("1010", "4470000000", 0, "059000"), 0);  // opens 5 from 8
    EXPECT_EQ(check("1010", "41CA000000", 0), -3);
    EXPECT_EQ(check("1010", "0070000500", 0), 0);  // opens 5 from the basic channel
    EXPECT_EQ(check("1010", "41CA000000", 0), 0);
    EXPECT_EQ(check("1010", "44CA000000", 0), -3);

    for (const char* unknown : {"0070000000", "8070000500"}) {  // no number; proprietary class
        SCOPED_TRACE(unknown);
        st_->slot_table.at(0).selections.clear();
        EXPECT_EQ(check("1010", "41CA000000", 0), 0);
        EXPECT_EQ(check("1010", unknown, 0, "9000"), 0);
        EXPECT_EQ(check("1010", "41CA000000", 0), -2);
        EXPECT_EQ(check("1010", "00CA000000", 0), 0);  // the basic channel stays
        EXPECT_EQ(check("1010", "41A4040000", 0), 0);
        EXPECT_EQ(check("1010", "41CA000000", 0), 0);
    }
}

// A SELECT by a partial AID may land on any application whose AID it begins: it is
// admitted only when every listed one and an unlisted one would be, and then judged by
// all their filters. Open public applet P (...0B), admin applet S (...0A) that nobody
// may select, T (A000000152) with alice's filter, and T2 (A00000015201) open to both.
TEST_F(Firewall, APartialAidIsJudgedByEveryApplicationItCanSelect) {
    const std::string kPolicy =
        "A0000001510B yes 0\nA0000001510A no 0\nA000000152 no 1 alice:f2.txt\nA00000015201 no 2 alice bob\n";
    const struct {
        const char* config;
        const char* aid;
        int alice, bob;
        int alice_ca;  // INS CA after alice's SELECT, when admitted
    } cases[] = {
        {"", "A0000001510B", 0, 0, 0},    // exact, begins nothing longer
        {"", "A0000001510A", -1, -1, 0},  //
        {"", "A000000151", -1, -1, 0},    // P or S
        {"", "A0000001", -1, -1, 0},      // any of them
        {"", "A000000152", 0, -1, -3},    // T or T2: T's filter holds
        {"", "A00000015201", 0, 0, 0},    // exact T2
        {"", "A00000015202", 0, 0, 0},    // unlisted, the default access
        {"se_default_access no\n", "A0000001510B", 0, 0, 0},
        {"se_default_access no\n", "A00000015201", 0, 0, 0},
        // T2 would admit them, but the card may hold an unlisted application that
        // begins the same way.
        {"se_default_access no\n", "A000000152", -1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + c.aid);
        load(kPolicy, c.config);
        char select[64];
        snprintf(select, sizeof select, "00A40400%02X%s", static_cast<unsigned>(strlen(c.aid) / 2), c.aid);
        EXPECT_EQ(check("1010", select, 1), c.bob);
        st_->slot_table.at(0).selections.clear();
        EXPECT_EQ(check("1010", select, 0), c.alice);
        if (c.alice == 0) {
            EXPECT_EQ(check("1010", "00CA000000", 0), c.alice_ca);
        }
    }
    // Where P is the only listed AID it begins, an unlisted application still may be.
    load("A0000001510B yes 0\n", "se_default_access no\n");
    EXPECT_EQ(check("1010", "00A4040005A000000151", 0), -1);
    EXPECT_EQ(check("1010", "00A4040006A0000001510B", 0), 0);
    load("A0000001510B yes 0\ndefault no 1 alice:f2.txt\n", "se_default_access no\n");
    EXPECT_EQ(check("1010", "00A4040005A000000151", 0), 0);
    EXPECT_EQ(check("1010", "00CA000000", 0), -3);  // the default rule's filter
    EXPECT_EQ(check("1010", "00A4040005A000000151", 1), -1);
}

// The card has the last word on a SELECT: only one it accepts moves the record that
// judges the commands after it. Alice's filter holds on her filtered applet A whatever
// SELECT of an open application the card refused since.
TEST_F(Firewall, OnlyASelectTheCardAcceptsMovesTheRecord) {
    load("A000000151 no 1 alice:f1.txt\ndefault yes 0\n");
    const struct {
        const char* answer;
        bool moves;
    } answers[] = {
        {"9000", true},  {"6110", true},  {"6283", true},  {"63C1", true},  {"01029000", true},
        {"6A82", false}, {"6700", false}, {"6D00", false}, {"6C10", false}, {"6F00", false},
        {"9001", false}, {"", false},     {"90", false},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.answer);
        ASSERT_EQ(check("1010", kSelectA, 0), 0);
        ASSERT_EQ(check("1010", "80CA020200", 0), -3);
        EXPECT_EQ(check("1010", kSelectOther, 0, a.answer), 0);
        EXPECT_EQ(check("1010", "80CA020200", 0), a.moves ? 0 : -3);
    }
}

TEST_F(Firewall, WhitelistRefusesEveryFormOfADeniedSelect) {
    load("A000000151 no 1 alice\n", "se_default_access no\n");
    ASSERT_EQ(check("1010", kSelectA, 0), 0);
    // bob, after alice's selection: no form of the SELECT passes as an ordinary command.
    for (const char* apdu :
         {"00A4040C05A000000151", "00A4040205A000000151", "41A4040005A000000151", "00A4040003A00000"})
        EXPECT_EQ(check("1010", apdu, 1), -1) << apdu;
    EXPECT_EQ(check("1010", "00A4040000", 1), -1);  // the default application: default access
}

TEST_F(Firewall, FilterBlocksAreReused) {
    brix::test::reset_fake_readers({card("A")});
    st_ = brix::test::load_and_enumerate(dir_,
                                         {{"config.txt", "is_external_grid yes\n"},
                                          {"users.txt", "alice 2 1010 0\nbob all\n"},
                                          {"1010.txt", "default no 2 alice:f1.txt bob:f2.txt\n"},
                                          {"0.txt", "default no 1 alice:f1.txt\n"},
                                          {"f1.txt", "FF FF 00 00 80 CA 00 00\n"},
                                          {"f2.txt", "FFFF000080CA0000\n"}},
                                         brix::kConsoleBuild);
    EXPECT_EQ(brix::filter_area_used(), 9u);
}

// Hexadecimal in policy and filter files is read whole or reported with its file and
// line, never cut: an AID with a lone last digit would make a rule for a shorter AID,
// and so for every application that begins with it; a filter line that cannot be read
// holds as the strictest entry rather than as none. Blanks between byte pairs are fine.
TEST_F(Firewall, MalformedHexInPolicyAndFilterFiles) {
    brix::test::reset_fake_readers({card("A")});
    brix::ConfigProblems problems;
    st_ = brix::test::load_and_enumerate(dir_,
                                         {{"config.txt", "is_external_grid yes\n"},
                                          {"users.txt", "alice 2 1010 0\nbob 2 1010 0\n"},
                                          {"1010.txt", "A00000015 no 1 bob\ndefault no 1 bob\n"},
                                          {"0.txt", "default no 2 alice:f2.txt bob:f3.txt\n"},
                                          {"f2.txt", "FF FF 00 00 80 CA 00 00\nFF FF 00 00 80 CB 00 0G\n"},
                                          {"f3.txt", "FFFF0000 80CA0000\n\tFFFF0000\t80CC0000 \r\n"}},
                                         brix::kConsoleBuild);
    std::string out;
    for (const std::string& line : problems.lines()) out += line + "\n";
    EXPECT_NE(
        out.find(dir_.path() + "1010.txt line 1: A00000015 is neither default nor an AID (1 to 16 bytes as pairs of "
                               "hexadecimal digits); the rest of the file is not read\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(check("1010", "00A4040004A0000001", 1), 0);
    EXPECT_EQ(st_->slot_table.at(0).selections.get(0)->rule, -1);  // no rule was read
    EXPECT_NE(out.find(dir_.path() +
                       "f2.txt line 2: not hexadecimal byte pairs: every command after a SELECT is refused to alice "
                       "until it is mended (" +
                       dir_.path() + "0.txt line 1)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(check("0", kSelectA, 0), 0);
    for (const char* apdu : {"80CA000000", "80CB000000", "00B0000000"}) EXPECT_EQ(check("0", apdu, 0), -3) << apdu;
    // bob's filter, written with blanks and tabs between the pairs, reads as written.
    EXPECT_EQ(check("0", kSelectA, 1), 0);
    for (const char* apdu : {"80CA000000", "80CC000000"}) EXPECT_EQ(check("0", apdu, 1), -3) << apdu;
    EXPECT_EQ(check("0", "80CB000000", 1), 0);
    EXPECT_EQ(out.find("f3.txt"), std::string::npos) << out;
}

TEST(PolicyLimits, RulesUsersAndFilterAreaBounded) {
    TempDir dir;
    std::string policy;
    for (int i = 0; i < 12; ++i) policy += "default no 1 u0\n";
    std::string users;
    for (int i = 0; i < 70; ++i) users += "u" + std::to_string(i) + " 2 1010 2020\n";
    // A filter of 255 entries takes 2041 bytes: five different ones overflow the area.
    std::map<std::string, std::string> files{{"config.txt", "is_external_grid yes\n"}, {"users.txt", users}};
    std::string big_policy;
    for (int f = 0; f < 5; ++f) {
        std::string filter;
        for (int e = 0; e < 300; ++e) {
            char line[40];
            snprintf(line, sizeof line, "FFFFFFFF%02X%02X%02X00\n", f, e & 0xFF, e >> 8);
            filter += line;
        }
        files["big" + std::to_string(f)] = filter;
        big_policy += "default no 1 u0:big" + std::to_string(f) + "\n";
    }
    files["1010.txt"] = policy;
    files["2020.txt"] = big_policy;
    brix::test::reset_fake_readers({});
    auto st = brix::test::load_core(dir, files, brix::kConsoleBuild);
    testing::internal::CaptureStdout();
    brix::read_config(*st, dir.path().c_str());
    EXPECT_EQ(brix::user_count(), brix::kMaxUsers);
    EXPECT_EQ(brix::policy_rule_count(st->seids.find("1010")), brix::kMaxRules);
    EXPECT_EQ(brix::filter_area_used(), 3u * 2041u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("more than 255 entries"), std::string::npos);
    EXPECT_NE(out.find("filter area full"), std::string::npos);
    EXPECT_NE(out.find("more than 64 users"), std::string::npos);
}

// Reuse compares only blocks of the same count: a short block at the end of the used
// area is never compared over the length of a long candidate (which would read past the
// area's end).
TEST(PolicyLimits, FilterReuseComparesBlocksOfTheSameCount) {
    TempDir dir;
    std::map<std::string, std::string> files{{"config.txt", "is_external_grid yes\n"}, {"users.txt", "u0 1 1010\n"}};
    std::string policy;
    for (int f = 0; f < 4; ++f) {
        std::string filter;
        for (int e = 0; e < 255; ++e) {
            char line[40];
            snprintf(line, sizeof line, "FFFFFFFF%02X%02X0000\n", f, e);
            filter += line;
        }
        files["big" + std::to_string(f)] = filter;
    }
    files["small"] = "FFFF0000 80CA0000\n";
    // Three long blocks, the short one behind them, then a fourth long one that does not
    // fit, and repeats of a long and the short block.
    files["1010.txt"] =
        "default no 1 u0:big0\ndefault no 1 u0:big1\ndefault no 1 u0:big2\ndefault no 1 u0:small\n"
        "default no 1 u0:big3\ndefault no 1 u0:big1\ndefault no 1 u0:small\n";
    brix::test::reset_fake_readers({});
    auto st = brix::test::load_core(dir, files, brix::kConsoleBuild);
    testing::internal::CaptureStdout();
    brix::read_config(*st, dir.path().c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(brix::filter_area_used(), 3u * 2041u + 9u);
    EXPECT_NE(out.find("** " + dir.path() + "big3: filter area full (8096 bytes), filter refused\n"), std::string::npos)
        << out;
}

TEST(IdentifierFiles, Formats) {
    TempDir dir;
    brix::test::reset_fake_readers({});
    auto st = brix::test::load_core(
        dir, {{"users.txt", "alice all\nbob 2 1010\n" + std::string(130, 'n') + " all\nbroken\nlate all\n"},
              {"type.txt", "\"ACME Reader\"\nPlain Type\n"},
              {"readersn.txt", "S1 5 \"ACME Reader\"\nS2 6  \"ACME Reader\"\nS3 7\n"},
              {"cardsn.txt", "CARD01 42\nonly\nCARD02 43\n"}});
    EXPECT_EQ(brix::user_find_by_cn("alice"), 0);
    EXPECT_EQ(brix::user_find_by_cn("bob"), 1);
    EXPECT_EQ(brix::user_find_by_cn("late"), -1);  // after the line that ends the file
    EXPECT_EQ(brix::access_tables()->user(1)->seid_count, 2);
    EXPECT_EQ(brix::access_tables()->user_seid(1, 1), -1);  // missing SEID never matches
    EXPECT_EQ(st->ids.reader_type_find("ACME Reader"), 0);
    EXPECT_EQ(st->ids.reader_type_find("Plain Type"), 1);
    EXPECT_EQ(st->ids.reader_serial_find("S1", "ACME Reader"), 0);
    EXPECT_EQ(st->ids.reader_serial_find("S1", "Other"), -1);
    EXPECT_EQ(st->ids.reader_serial_find("S2", "ACME Reader"), -1);  // its type is one blank
    EXPECT_EQ(st->ids.reader_serial_find("S2", " "), 1);
    EXPECT_EQ(st->ids.reader_serial_find("S3", "anything"), 2);
    EXPECT_EQ(st->ids.card_serial_find("CARD01"), 0);
    EXPECT_EQ(st->ids.card_serial_find("CARD02"), -1);
}

// One PC/SC reader: SEIDs "0" and "999" come from enumeration, "card7" (named first,
// in readersn.txt) is bound to it by identification. Runs the start-up up to the
// policies read after identification and returns its state; *out is what it printed.
std::unique_ptr<brix::ServerState> start_to_policies(const TempDir& dir, std::map<std::string, std::string> files,
                                                     std::string* out) {
    brix::test::FakeReader r = card("A");
    r.vendor = "ACME";
    r.ifd_type = "T1";
    r.ifd_serial = "SER7";
    brix::test::reset_fake_readers({r});
    files["config.txt"] = "enable_plix no\n";
    files["users.txt"] = "alice all\n";
    files["type.txt"] = "T1\n";
    files["readersn.txt"] = "SER7 card7\n";
    auto st = brix::test::load_and_enumerate(dir, files);
    testing::internal::CaptureStdout();
    brix::identify_all_slots(*st);
    brix::read_policy_files_after_identification(*st);
    *out = testing::internal::GetCapturedStdout();
    return st;
}

TEST(PolicyAfterIdentification, EverySeidOfTheSlotIsJudged) {
    const char* kRefuseA = "A000000151 no 0\n";  // a closed rule without users
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        int card7, zero, n999;  // the SELECT of A000000151 through each SEID
        const char* warning;
    };
    const Case cases[] = {
        {"no policy file", {}, 0, 0, 0, nullptr},
        {"file of an enumeration SEID, aliases follow it", {{"0.txt", kRefuseA}}, -1, -1, -1, nullptr},
        {"file of the identification SEID, aliases follow it", {{"card7.txt", kRefuseA}}, -1, -1, -1, nullptr},
        {"two files of their own: each keeps its own, the rest follow the first",
         {{"0.txt", kRefuseA}, {"999.txt", "default yes 0\n"}},
         -1,
         -1,
         0,
         "** reader# 000 has several policy files (0.txt, 999.txt): each of its SEIDs judges by its own\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string out;
        auto st = start_to_policies(dir, c.files, &out);
        ASSERT_EQ(st->seids.reader(st->seids.find("card7")), 0) << out;
        EXPECT_EQ(check(*st, "card7", kSelectA, 0), c.card7);
        EXPECT_EQ(check(*st, "0", kSelectA, 0), c.zero);
        EXPECT_EQ(check(*st, "999", kSelectA, 0), c.n999);
        EXPECT_EQ(check(*st, "0", kSelectOther, 0), 0);
        if (c.warning) {
            EXPECT_NE(out.find(c.warning), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("several policy files"), std::string::npos) << out;
        }
    }
}

// Rows whose values cannot be kept as written are refused with a line, not read as
// something wider.
TEST(IdentifierFiles, RowsThatWouldWidenAccessAreRefused) {
    TempDir dir;
    brix::test::reset_fake_readers({});
    const std::string long_type(128, 't');
    auto st = brix::test::load_core(
        dir, {{"users.txt", "eve -1 5\nmallory -7\nalice 1 5\n"},
              {"readersn.txt", "S9 8 \"" + long_type + "\"\nS10 9 \"" + std::string(127, 't') + "\"\n"}});
    testing::internal::CaptureStdout();
    brix::read_config(*st, dir.path().c_str());
    std::string out = testing::internal::GetCapturedStdout();
    // -1 is the internal mark of "all": written as a count it grants nothing.
    EXPECT_EQ(brix::user_find_by_cn("eve"), -1);
    EXPECT_EQ(brix::user_find_by_cn("mallory"), -1);
    EXPECT_EQ(brix::user_find_by_cn("alice"), 0);  // the file goes on after a refused row
    EXPECT_NE(out.find("** " + dir.path() + "users.txt line 1: SEID count -1 of eve below 0, user refused\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SEID count -7 of mallory"), std::string::npos) << out;
    // A type that does not fit would leave a row that binds a reader of any type.
    EXPECT_EQ(st->ids.reader_serial_find("S9", "any type"), -1);
    EXPECT_EQ(st->seids.find("8"), -1);
    EXPECT_NE(out.find("** " + dir.path() +
                       "readersn.txt line 1: reader type of S9 longer than 127 characters, row refused\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(st->ids.reader_serial_find("S10", std::string(127, 't')), 0);
    EXPECT_EQ(st->ids.reader_serial_find("S10", "any type"), -1);
}

// The SEN files of a grid slot (SEIDs 1010 and 0).
class SenFiles : public testing::Test {
protected:
    void SetUp() override {
        brix::test::reset_fake_readers({});
        st_ = brix::test::load_and_enumerate(dir_, {{"config.txt", "is_external_grid yes\ngridhist GRIDA\n"}},
                                             brix::kConsoleBuild);
        std::memcpy(st_->slot_table.at(0).atr, "\x3B\x05GRIDA", 7);
        st_->slot_table.at(0).atr_len = 7;
    }
    std::string step(const char* sen, const char* aid, bool write) {
        testing::internal::CaptureStdout();
        result_ = brix::sen_file_step(*st_, 0, sen, aid, write);
        return testing::internal::GetCapturedStdout();
    }
    TempDir dir_;
    std::unique_ptr<brix::ServerState> st_;
    int result_ = 0;
};

TEST_F(SenFiles, StartsFromAtrAndGridAid) {
    step(nullptr, nullptr, false);
    EXPECT_EQ(result_, 0);
    EXPECT_STREQ(st_->slot_table.at(0).sen, "GRIDA");
    EXPECT_STREQ(st_->slot_table.at(0).aid, "010203040500");
}

TEST_F(SenFiles, WriteThenReadBack) {
    std::string out = step("web01", "A00000015101", true);
    EXPECT_EQ(dir_.read("sen_1010.txt"), "web01 A00000015101\n");
    EXPECT_EQ(dir_.read("sen_0.txt"), "web01 A00000015101\n");
    EXPECT_NE(
        out.find("File= " + dir_.path() + "sen_1010.txt SEID= 1010, for reader# 000, SEN= web01 AID= A00000015101\n"),
        std::string::npos);
    st_->slot_table.at(0).sen[0] = 0;
    step(nullptr, nullptr, false);
    EXPECT_STREQ(st_->slot_table.at(0).sen, "web01");
    EXPECT_EQ(st_->slot_table.at(0).sen_len, 5);
    EXPECT_STREQ(st_->slot_table.at(0).aid, "A00000015101");
}

// A SEN file is replaced whole or not at all: when the new content cannot be written
// (here its temporary file, for the second SEID, cannot be created), every SEN file
// and the slot's SEN stay as they were, and no temporary file is left behind.
TEST_F(SenFiles, AFailedWriteKeepsTheOldFilesAndName) {
    step("web01", "A00000015101", true);
    ASSERT_EQ(result_, 0);
    ASSERT_EQ(mkdir((dir_.path() + "sen_0.txt.tmp").c_str(), 0700), 0);
    std::string out = step("web02", nullptr, true);
    EXPECT_EQ(result_, -1);
    EXPECT_NE(out.find("** " + dir_.path() + "sen_0.txt.tmp: cannot be written (Is a directory), SEN not changed\n"),
              std::string::npos)
        << out;
    EXPECT_STREQ(st_->slot_table.at(0).sen, "web01");
    EXPECT_STREQ(st_->slot_table.at(0).aid, "A00000015101");
    EXPECT_EQ(dir_.read("sen_1010.txt"), "web01 A00000015101\n");
    EXPECT_EQ(dir_.read("sen_0.txt"), "web01 A00000015101\n");
    EXPECT_FALSE(dir_.exists("sen_1010.txt.tmp"));
    step(nullptr, nullptr, true);  // emptying fails the same way
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(dir_.read("sen_1010.txt"), "web01 A00000015101\n");
    ASSERT_EQ(rmdir((dir_.path() + "sen_0.txt.tmp").c_str()), 0);
    step("web02", nullptr, true);
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(dir_.read("sen_0.txt"), "web02\n");
    EXPECT_STREQ(st_->slot_table.at(0).sen, "web02");
}

TEST_F(SenFiles, NullDisablesEvenWithHistoricalBytes) {
    dir_.write("sen_0.txt", "first AA\nnull\n");
    std::string out = step(nullptr, nullptr, false);
    EXPECT_EQ(st_->slot_table.at(0).sen_len, 0);
    EXPECT_STREQ(st_->slot_table.at(0).aid, "");
    EXPECT_NE(out.find("SEN= SEN_DISABLE\n"), std::string::npos);
    step("null", nullptr, true);
    EXPECT_EQ(dir_.read("sen_1010.txt"), "null\n");
    EXPECT_EQ(st_->slot_table.at(0).sen_len, 0);
}

TEST_F(SenFiles, LimitsAndEmptying) {
    EXPECT_EQ(brix::sen_file_step(*st_, 0, "sixteen-chars-xx", nullptr, true), -1);
    EXPECT_EQ(brix::sen_file_step(*st_, 0, "ok", std::string(33, 'A').c_str(), true), -1);
    EXPECT_FALSE(dir_.exists("sen_1010.txt"));
    dir_.write("sen_1010.txt", std::string(16, 'x') + " AA\nname " + std::string(33, 'B') + "\n");
    std::string out = step(nullptr, nullptr, false);
    // The over-long SEN is ignored; the over-long AID keeps the SEN without a line.
    EXPECT_STREQ(st_->slot_table.at(0).sen, "name");
    EXPECT_STREQ(st_->slot_table.at(0).aid, "");
    EXPECT_EQ(out.find("File="), std::string::npos);
    step(nullptr, nullptr, true);
    EXPECT_EQ(dir_.read("sen_1010.txt"), "");
    EXPECT_STREQ(st_->slot_table.at(0).sen, "GRIDA");
}

}  // namespace
