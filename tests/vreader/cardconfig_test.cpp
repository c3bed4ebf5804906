// Reading cardconfig.txt: which lines make readers, which change settings, and where
// the reading stops or refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/vreader/pty_peer.h"
#include "vreader/card_config.h"

namespace brix::vreader {
namespace {

// Copies the names into strings, so a comparison checks text and order rather than pointers.
std::vector<std::string> names_of(const ReaderNames& n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n.size(); i++) out.push_back(n.name(i));
    return out;
}

std::vector<std::string> script_of(const CardSettings& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.script.size(); i++) out.push_back(s.script.line(i));
    return out;
}

// One file text with the readers it must produce, in order, and a check on the settings left
// behind.
struct ParseCase {
    const char* label;
    std::string text;
    std::vector<std::string> readers;
    std::function<void(const CardSettings&)> check;
};

// Compares with freshly built settings, so most defaults can change without touching this check.
// The rtimeout default is the exception: it is fixed here at 10000.
void no_change(const CardSettings& s) {
    CardSettings d;
    EXPECT_STREQ(s.ca, d.ca);
    EXPECT_EQ(s.protocol, d.protocol);
    EXPECT_EQ(s.stimeout, d.stimeout);
    EXPECT_EQ(s.rtimeout, 10000);
    EXPECT_EQ(s.script.size(), 0u);
}

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// Three cases depend on counted lengths. "COM1/" with 122 letters makes 127 characters and is
// accepted; with 123 it is one too long and the line is skipped. "cmd " with 1019 letters fills a
// line to exactly 1023, so the "seid COM3/c" behind it falls in the dropped part and must not turn
// into a line of its own.
const std::vector<ParseCase>& cases() {
    static const std::vector<ParseCase> kCases = {
        {"third seid without value ends the file",
         "seid COM1/a\nseid COM2/b\nseid\nseid COM4/d\n",
         {"COM1/a", "COM2/b"},
         no_change},
        {"comments, blank lines and CR LF endings",
         "/ comment\r\n* star comment\r\n\r\n   \r\nseid COM1/a\r\n  seid   h:1/x  trailing\r\n",
         {"COM1/a", "h:1/x"},
         no_change},
        {"a tab is no separator: key without value stops",
         "seid COM1/a\nseid\tCOM2/b\nseid COM3/c\n",
         {"COM1/a"},
         no_change},
        {"keys are exact and case-sensitive; unknown keys are skipped",
         "SEID COM1/a\nseids COM2/b\nfoo bar\nseid COM3/c\n",
         {"COM3/c"},
         no_change},
        {"every key sets its setting",
         "ca myca.pem\ncert c.pem\nkey k.pem\npassword secret\ntx 0\nstimeout 1500\nstxtimeout 20\n"
         "sbaud 9600\nsmode 100\ndebug 1\nsflush 0\nrtimeout 250\ncmd hello\n",
         {},
         [](const CardSettings& s) {
             EXPECT_STREQ(s.ca, "myca.pem");
             EXPECT_STREQ(s.cert, "c.pem");
             EXPECT_STREQ(s.key, "k.pem");
             EXPECT_STREQ(s.password, "secret");
             // tx 0 selects T0, and tx 1 in the next case selects T1.
             EXPECT_EQ(s.protocol, kProtocolT0);
             EXPECT_EQ(s.stimeout, 1500);
             EXPECT_EQ(s.stxtimeout, 20);
             EXPECT_EQ(s.sbaud, 9600);
             EXPECT_EQ(s.smode, 100);
             EXPECT_TRUE(s.debug);
             EXPECT_FALSE(s.sflush);
             EXPECT_EQ(s.rtimeout, 250);
         }},
        {"flags are true only for exactly 1",
         "tx 1\ndebug 11\nsflush yes\n",
         {},
         [](const CardSettings& s) {
             EXPECT_EQ(s.protocol, kProtocolT1);
             // The value is compared as a whole: "11" begins with 1 but still means false, as does
             // "yes".
             EXPECT_FALSE(s.debug);
             EXPECT_FALSE(s.sflush);
         }},
        {"a value that is no number leaves the setting",
         "stimeout abc\nsbaud 99999999999999\nsmode -1\nstxtimeout 25ms\n",
         {},
         [](const CardSettings& s) {
             // "abc" has no digits and leaves the default of 60000.
             EXPECT_EQ(s.stimeout, 60000);
             // A number too large for the setting is ignored, not cut down to fit.
             EXPECT_EQ(s.sbaud, 115200);
             // A negative number is still a number and is taken as it stands.
             EXPECT_EQ(s.smode, -1);
             // Digits at the start are enough; the text after them is ignored.
             EXPECT_EQ(s.stxtimeout, 25);
         }},
        {"cmd keeps the text after the key and one character",
         "cmd \"set key 01 02\"\ncmd plain words here\ncmd  two blanks\ncmd \"\"quoted\"tail\ncmd x\r\n",
         {},
         [](const CardSettings& s) {
             // Only one character after the key is skipped, so a second blank belongs to the line.
             // Quotes at the start are dropped and the next quote ends the text, which loses
             // "tail". The carriage return is not part of "x".
             EXPECT_EQ(script_of(s),
                       (std::vector<std::string>{"set key 01 02", "plain words here", " two blanks", "quoted", "x"}));
         }},
        {"names and file names up to 127 characters",
         "seid COM1/" + repeat('a', 122) + "\nseid COM2/" + repeat('b', 123) + "\nca " + repeat('c', 128) + "\ncert " +
             repeat('d', 127) + "\ncmd " + repeat('e', 128) + "\n",
         {"COM1/" + repeat('a', 122)},
         [](const CardSettings& s) {
             // The file name of 128 letters was refused, so the default stays; it is not cut to
             // 127.
             EXPECT_STREQ(s.ca, "root.pem");
             EXPECT_EQ(std::string(s.cert), repeat('d', 127));
             EXPECT_EQ(s.script.size(), 0u);
         }},
        {"a line is cut at 1023 characters, its rest dropped",
         "seid COM1/" + repeat('a', 1100) + " \nseid COM2/b\ncmd " + repeat('x', 1019) + "seid COM3/c\n",
         {"COM2/b"},
         [](const CardSettings& s) { EXPECT_EQ(s.script.size(), 0u); }},
        {"the last line needs no line feed", "seid COM1/a\nseid COM2/b", {"COM1/a", "COM2/b"}, no_change},
    };
    return kCases;
}

TEST(CardConfig, ParseCases) {
    for (const ParseCase& c : cases()) {
        SCOPED_TRACE(c.label);
        // New tables for each case, because settings and script lines outlast a parse.
        ReaderNames names;
        CardSettings settings;
        cardconfig_parse(c.text.data(), c.text.size(), names, settings);
        EXPECT_EQ(names_of(names), c.readers);
        // Runs even after a mismatch in the names, since EXPECT_EQ does not stop the test.
        c.check(settings);
    }
}

TEST(CardConfig, TablesRefuseTheLineBeyondTheirBound) {
    std::string text;
    // One line more than fits in each table: 128 readers for 127 places and 65 script lines for
    // 64. The surplus line is dropped and the entries before it stay.
    for (int i = 1; i <= 128; i++) text += "seid COM" + std::to_string(i) + "/r\n";
    for (int i = 1; i <= 65; i++) text += "cmd line" + std::to_string(i) + "\n";
    ReaderNames names;
    CardSettings settings;
    cardconfig_parse(text.data(), text.size(), names, settings);
    ASSERT_EQ(names.size(), kMaxReaders);
    // Indexes start at zero, so 126 is the last reader, and the first index past the end gives a
    // null pointer.
    EXPECT_STREQ(names.name(126), "COM127/r");
    EXPECT_EQ(names.name(127), nullptr);
    ASSERT_EQ(settings.script.size(), kMaxScriptLines);
    EXPECT_STREQ(settings.script.line(63), "line64");
    EXPECT_EQ(settings.script.line(64), nullptr);
}

// The three kinds of data behave differently on a second parse of the same objects. Names are
// replaced, a setting changes only if the new text names it (stimeout goes from 500 to 700, tx
// stays 0), and script lines are added after the old ones.
TEST(CardConfig, ReadingAgainRebuildsNamesKeepsSettingsAppendsScript) {
    ReaderNames names;
    CardSettings settings;
    std::string first = "seid COM1/a\nseid COM2/b\ntx 0\nstimeout 500\ncmd one\n";
    std::string second = "seid h:1/c\nstimeout 700\ncmd two\n";
    cardconfig_parse(first.data(), first.size(), names, settings);
    cardconfig_parse(second.data(), second.size(), names, settings);
    EXPECT_EQ(names_of(names), std::vector<std::string>{"h:1/c"});
    EXPECT_EQ(settings.protocol, kProtocolT0);
    EXPECT_EQ(settings.stimeout, 700);
    EXPECT_EQ(script_of(settings), (std::vector<std::string>{"one", "two"}));
}

TEST(CardConfig, FileAndItsAbsence) {
    test::TempDir dir;
    // CR LF endings here, so reading from disk has to handle them just like text passed in memory.
    ASSERT_TRUE(dir.write("cardconfig.txt", "seid COM1/a\r\ncmd \"x y\"\r\nsbaud 9600\r\n"));
    ReaderNames names;
    CardSettings settings;
    ASSERT_TRUE(cardconfig_read(dir.file("cardconfig.txt").c_str(), names, settings));
    EXPECT_EQ(names_of(names), std::vector<std::string>{"COM1/a"});
    EXPECT_EQ(script_of(settings), std::vector<std::string>{"x y"});
    EXPECT_EQ(settings.sbaud, 9600);

    // A missing file empties the table and leaves every setting.
    EXPECT_FALSE(cardconfig_read(dir.file("absent.txt").c_str(), names, settings));
    EXPECT_EQ(names.size(), 0u);
    EXPECT_EQ(settings.sbaud, 9600);
}

}  // namespace
}  // namespace brix::vreader
