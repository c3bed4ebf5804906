// The -c command line: -H words with their glued values and bounds, option letters
// and their values, secrets from files.
#include "vrell/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the parser on args as if they were typed after "vrell -c"; index 2 is the first word after
// those two. args is taken by value, so &a[0] points at writable text that lives until parse
// returns.
int parse(vrell::RunConfig* c, std::vector<std::string> args) {
    std::vector<char*> argv = {const_cast<char*>("vrell"), const_cast<char*>("-c")};
    for (auto& a : args) argv.push_back(&a[0]);
    return vrell::parse_options(c, static_cast<int>(argv.size()), argv.data(), 2);
}

TEST(Options, PinAidAndHardwareWords) {
    vrell::RunConfig c;
    ASSERT_EQ(parse(&c, {"-H", "pin1234", "-H", "aidA000000151"}), 0);
    EXPECT_EQ(c.main.pin, "1234");
    EXPECT_EQ(c.global_pin, "1234");
    EXPECT_EQ(c.main.aid, "A000000151");
    // The hardware number also picks the line speed and rts_reset: hw2 gives 115200 with it on,
    // hw144 gives 9600 with it off. mc ends in the same settings as hw2, and tc means hardware 1.
    struct Case {
        const char* word;
        int hw, baud;
        bool rts;
    } cases[] = {{"hw2", 2, 115200, true},
                 {"hw101", 101, 19200, false},
                 {"hw144", 144, 9600, false},
                 {"mc", 2, 115200, true},
                 {"tc", 1, 19200, false}};
    for (const auto& k : cases) {
        vrell::RunConfig d;
        ASSERT_EQ(vrell::apply_word(&d, k.word), 0) << k.word;
        EXPECT_EQ(d.hw, k.hw) << k.word;
        EXPECT_EQ(d.baud, k.baud) << k.word;
        EXPECT_EQ(d.rts_reset, k.rts) << k.word;
        EXPECT_EQ(d.main.flags, uint32_t(vrell::SF_IM_BINDER | vrell::SF_IM_DERIVE)) << k.word;
    }
}

// The serial reset is off in the client modes and on in the server and test modes,
// where the module is the default (HW 0) and the global AID is the server's; the
// words still decide.
TEST(Options, ServerAndTestModesResetTheSerialDeviceAndUseTheModule) {
    vrell::RunConfig client;
    EXPECT_FALSE(client.serial_reset);
    EXPECT_EQ(client.main.flags, 0u);
    struct Case {
        std::vector<std::string> words;
        bool reset;
        uint32_t flags;
    } cases[] = {
        {{}, true, vrell::SF_IM_BINDER | vrell::SF_IM_DERIVE},
        {{"-H", "noreset"}, false, vrell::SF_IM_BINDER | vrell::SF_IM_DERIVE},
        {{"-H", "noreset", "-H", "reset"}, true, vrell::SF_IM_BINDER | vrell::SF_IM_DERIVE},
        {{"-H", "noim"}, true, 0},
    };
    for (Case& k : cases) {
        vrell::RunConfig c;
        // The defaults go in before the words are parsed, so that noreset and noim can undo them;
        // set afterwards, they would overwrite what the words chose. With noreset followed by
        // reset the later word wins and serial_reset is true.
        vrell::server_mode_defaults(&c);
        ASSERT_EQ(parse(&c, k.words), 0);
        EXPECT_EQ(c.serial_reset, k.reset) << k.words.size();
        EXPECT_EQ(c.main.flags, k.flags) << k.words.size();
        EXPECT_EQ(c.hw, 0);
        EXPECT_EQ(c.global_aid, "010203040500");
        EXPECT_EQ(c.main.port, 444);
    }
}

// raid and rpin set the global AID and PIN as aid and pin do; the last word wins.
// Of -H serial and -H com, the last names the device.
TEST(Options, GlobalAidPinAndTheSerialDevice) {
    vrell::RunConfig c;
    ASSERT_EQ(parse(&c, {"-H", "aid0102030408", "-H", "pin9999", "-H", "raid010203040500", "-H", "rpin4711"}), 0);
    EXPECT_EQ(c.global_aid, "010203040500");
    EXPECT_EQ(c.global_pin, "4711");
    // raid and rpin came after aid and pin but changed only the global values; the main session
    // keeps its own.
    EXPECT_EQ(c.main.aid, "0102030408");
    EXPECT_EQ(c.main.pin, "9999");
    EXPECT_FALSE(c.serial_by_name);
    ASSERT_EQ(parse(&c, {"-H", "com3", "-H", "serial/tmp/x"}), 0);
    EXPECT_TRUE(c.serial_by_name);
    EXPECT_EQ(c.serial_name, "/tmp/x");
    // The same config is parsed again, so com4 has to clear the choice that serial made before it.
    ASSERT_EQ(parse(&c, {"-H", "com4"}), 0);
    EXPECT_FALSE(c.serial_by_name);
    EXPECT_EQ(c.com_port, 4);
    EXPECT_EQ(parse(&c, {"-H", "serial"}), -1);
}

TEST(Options, PrefixesNeedTheirValues) {
    // One config takes all these words in turn, so a check can also depend on the words before it.
    vrell::RunConfig c;
    // "rhw" needs digits: this is the remote host.
    ASSERT_EQ(vrell::apply_word(&c, "rhwww.example"), 0);
    EXPECT_EQ(c.remote.host, "www.example");
    EXPECT_EQ(c.remote.flags, 0u);
    ASSERT_EQ(vrell::apply_word(&c, "rhw7"), 0);
    EXPECT_EQ(c.remote.flags, uint32_t(vrell::SF_IM_BINDER | vrell::SF_IM_DERIVE));
    // "hw" without digits matches nothing else and is unknown.
    EXPECT_EQ(vrell::apply_word(&c, "hwx"), -1);
    // Replaces the remote flags instead of adding to them: the two module bits that rhw7 set are
    // gone. The main session's flags now name the remote side for both binder and derivation.
    ASSERT_EQ(vrell::apply_word(&c, "rimvrell"), 0);
    EXPECT_EQ(c.main.flags, uint32_t(vrell::SF_REMOTE_BINDER | vrell::SF_REMOTE_DERIVE));
    EXPECT_EQ(c.remote.flags, uint32_t(vrell::SF_VRELL_PEER));
    ASSERT_EQ(vrell::apply_word(&c, "rimask"), 0);
    EXPECT_EQ(c.remote.flags, uint32_t(vrell::SF_VRELL_PEER | vrell::SF_DERIVE_ALT));
    ASSERT_EQ(vrell::apply_word(&c, "timeout30"), 0);
    EXPECT_EQ(c.main.time_limit, 30);
    EXPECT_EQ(c.remote.time_limit, 30);
}

// A word matches the whole argument, or its start when the word's value follows: a
// word with anything else glued to it is unknown, and a number is the whole rest.
TEST(Options, WordsMatchWholeWithTheirValues) {
    using vrell::RunConfig;
    struct Case {
        const char* word;
        std::function<void(const RunConfig&)> check;
    };
    const Case good[] = {
        {"reset", [](const RunConfig& c) { EXPECT_TRUE(c.serial_reset); }},
        {"console", [](const RunConfig& c) { EXPECT_TRUE(c.console && !c.repeat); }},
        {"noconsole", [](const RunConfig& c) { EXPECT_FALSE(c.console); }},
        {"quiet", [](const RunConfig& c) { EXPECT_FALSE(c.tracing); }},
        {"rim", [](const RunConfig& c) { EXPECT_EQ(c.remote.flags, 0u); }},
        {"rimvrell", [](const RunConfig& c) { EXPECT_EQ(c.remote.flags, uint32_t(vrell::SF_VRELL_PEER)); }},
        {"timeout30", [](const RunConfig& c) { EXPECT_EQ(c.remote.time_limit, 30); }},
        {"rstwait0", [](const RunConfig& c) { EXPECT_EQ(c.reset_wait, 0); }},
        {"baud9600", [](const RunConfig& c) { EXPECT_EQ(c.baud, 9600); }},
        {"com8", [](const RunConfig& c) { EXPECT_EQ(c.com_port, 8); }},
        {"rp4444", [](const RunConfig& c) { EXPECT_EQ(c.remote.port, 4444); }},
        {"fkey255", [](const RunConfig& c) { EXPECT_EQ(c.next_fkey, 255); }},
        {"hw0", [](const RunConfig& c) { EXPECT_EQ(c.hw, 0); }},
        {"hw144", [](const RunConfig& c) { EXPECT_EQ(c.baud, 9600); }},
        {"rhw2", [](const RunConfig& c) { EXPECT_EQ(c.hw, 2); }},
        // Text values glued to their words, as designed.
        {"pin4711", [](const RunConfig& c) { EXPECT_EQ(c.main.pin, "4711"); }},
        {"rpin4711", [](const RunConfig& c) { EXPECT_EQ(c.remote.pin, "4711"); }},
        {"rhwww.example", [](const RunConfig& c) { EXPECT_EQ(c.remote.host, "www.example"); }},
        {"rh10.0.0.1", [](const RunConfig& c) { EXPECT_EQ(c.remote.host, "10.0.0.1"); }},
        {"serial/dev/ttyS1", [](const RunConfig& c) { EXPECT_EQ(c.serial_name, "/dev/ttyS1"); }},
    };
    for (const Case& k : good) {
        RunConfig c;
        ASSERT_EQ(vrell::apply_word(&c, k.word), 0) << k.word;
        // A failed check reports only the line in its lambda; the trace adds the word to the
        // message.
        SCOPED_TRACE(k.word);
        k.check(c);
    }
    struct Bad {
        const char* word;
        const char* message;  // nullptr: "Unknown -H option <word>"
    };
    // Numbers must be plain digits up to the end of the word: a unit, a sign or a value such as
    // 99999999999, beyond a 32-bit int, makes the word unknown. fkey256 is a well-formed number
    // out of range, so it gets a message of its own.
    const Bad bad[] = {
        {"resetx", nullptr},
        {"noresetx", nullptr},
        {"consolex", nullptr},
        {"quiet1", nullptr},
        {"imx", nullptr},
        {"rimx", nullptr},
        {"rimvrellx", nullptr},
        {"banner ", nullptr},
        {"ttcryptox", nullptr},
        {"timeout", nullptr},
        {"timeoutx", nullptr},
        {"timeout30x", nullptr},
        {"timeout99999999999", nullptr},
        {"rstwait5ms", nullptr},
        {"baud9600bps", nullptr},
        {"com", nullptr},
        {"com8x", nullptr},
        {"rp44x", nullptr},
        {"fkey1x", nullptr},
        {"fkey256", "vrell: fkey takes 0 to 255\n"},
        {"hw", nullptr},
        {"hw2x", nullptr},
        {"hw-1", nullptr},
        {"hw+2", nullptr},
    };
    for (const Bad& k : bad) {
        RunConfig c;
        testing::internal::CaptureStderr();
        // EXPECT and not ASSERT: returning from here would leave stderr captured, and gtest allows
        // only one such capture at a time.
        EXPECT_EQ(vrell::apply_word(&c, k.word), -1) << k.word;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, k.message ? k.message : "Unknown -H option " + std::string(k.word) + "\n");
        // Nothing was taken from the word.
        const RunConfig fresh;
        EXPECT_EQ(c.serial_reset, fresh.serial_reset) << k.word;
        EXPECT_EQ(c.main.time_limit, fresh.main.time_limit) << k.word;
        EXPECT_EQ(c.baud, fresh.baud) << k.word;
        EXPECT_EQ(c.main.flags, fresh.main.flags) << k.word;
        EXPECT_EQ(c.next_fkey, fresh.next_fkey) << k.word;
    }
}

TEST(Options, FixedFieldsAreChecked) {
    const std::string k130(130, 'A'), k64(64, 'b');
    // Several rows sit at a limit: auth takes 130 digits, not 129 or 131, identity up to 212
    // characters, a script line up to 4096. A PIN of 8 digits passes while 3, 5 and 9 fail. The
    // digits of an aid must come in pairs, and 34 of them, 17 bytes, are too many. @000x fails for
    // its zero count and @01x because only two digits follow the @.
    struct Case {
        std::string word;
        int rc;
    } cases[] = {
        {"auth" + k130, 0},
        {"auth" + k130.substr(1), -1},
        {"rauth" + k130 + "A", -1},
        {"sign" + k64, 0},
        {"rsign" + k64.substr(2), -1},
        {"sign" + std::string(63, 'b') + "g", -1},
        {"aid0102", 0},
        {"aid010", -1},
        {"aid" + std::string(34, '1'), -1},
        {"identity" + std::string(212, 'i'), 0},
        {"identity" + std::string(213, 'i'), -1},
        {"rS" + std::string(251, 's'), -1},
        {"pin123456789", -1},
        {"pin12345678", 0},
        {"pin12345", -1},
        {"pin123", -1},
        {"@0015", 0},
        {"@000x", -1},
        {"@01x", -1},
        {"@999x", 0},
        {"*" + std::string(4096, 'x'), 0},
        {"#" + std::string(4097, 'x'), -1},
        {"nosuchword", -1},
        {"dec/tmp/f", -1},  // decryption takes a .bin file only
        {"fkey256", -1},
        {"metatwo words", 0},  // refused with the entry that uses it
    };
    for (const auto& k : cases) {
        vrell::RunConfig c;
        EXPECT_EQ(vrell::apply_word(&c, k.word.c_str()), k.rc) << k.word.substr(0, 40);
    }
    vrell::RunConfig c;
    // The three digits after @ are the repeat count, here 15, and the rest is the text, to which
    // the line end is added.
    ASSERT_EQ(vrell::apply_word(&c, "@015hi"), 0);
    ASSERT_EQ(c.script.size(), 1u);
    EXPECT_EQ(c.script[0].text, "hi\r\n");
    EXPECT_EQ(c.script[0].repeat, 15);
    // The equals sign is kept as part of the stored text.
    ASSERT_EQ(vrell::apply_word(&c, "*=500"), 0);
    EXPECT_EQ(c.script[1].text, "=500\r\n");
}

TEST(Options, ScriptHoldsAtMost128Lines) {
    vrell::RunConfig c;
    for (int i = 0; i < 128; i++) ASSERT_EQ(vrell::apply_word(&c, "*x"), 0);
    // The 129th line is refused; the 128 before it were each asserted to be accepted.
    EXPECT_EQ(vrell::apply_word(&c, "*x"), -1);
}

TEST(Options, PskIsTakenOnlyWhenExactly32Bytes) {
    const std::string psk(64, 'a');
    struct Case {
        std::string word;
        bool taken;
    } cases[] = {{"psk" + psk, true},
                 {"psk" + psk.substr(2), false},
                 {"psk" + psk + "aa", false},
                 {"psk" + psk.substr(0, 62) + "zz", false}};
    for (const auto& k : cases) {
        vrell::RunConfig c;
        // A PSK of the wrong form does not fail the word: apply_word still returns 0, unlike for
        // auth or sign, and only has_psk tells whether the key was taken. The rows hold 32 bytes,
        // 31, 33, and 64 characters of which the last two are not hexadecimal.
        EXPECT_EQ(vrell::apply_word(&c, k.word.c_str()), 0);
        EXPECT_EQ(c.main.has_psk, k.taken) << k.word;
    }
}

TEST(Options, SecretFilesMustBeTheOwnersOnly) {
    // mkstemp writes the name it chose over the XXXXXX, so this has to be an array and not a
    // pointer to a literal.
    char path[] = "/tmp/vrell_psk_XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string psk(64, 'c');
    // The 65 bytes are 64 digits and a newline, which must not spoil the key when the file is
    // read.
    ASSERT_EQ(::write(fd, (psk + "\n").data(), 65), 65);
    ::close(fd);
    ::chmod(path, 0600);
    vrell::RunConfig c;
    EXPECT_EQ(vrell::apply_word(&c, (std::string("pskfile") + path).c_str()), 0);
    EXPECT_TRUE(c.main.has_psk);
    EXPECT_EQ(c.main.psk[0], 0xcc);
    ::chmod(path, 0644);
    // A fresh config, since c already holds a PSK. The file's content is unchanged, but group and
    // others can now read it, and that alone makes the word fail.
    vrell::RunConfig d;
    EXPECT_EQ(vrell::apply_word(&d, (std::string("pskfile") + path).c_str()), -1);
    EXPECT_FALSE(d.main.has_psk);
    std::remove(path);
}

TEST(Options, LettersAndTheirValues) {
    vrell::RunConfig c;
    // A value may be glued to its letter, as in -hexample.org, or be the next argument, as in -p
    // 4433.
    ASSERT_EQ(parse(&c, {"-hexample.org", "-p", "4433", "-S", "name", "-l", "aesgcm", "-c", "-s"}), 0);
    EXPECT_EQ(c.main.host, "example.org");
    EXPECT_EQ(c.main.port, 4433);
    EXPECT_EQ(c.main.server_name, "name");
    EXPECT_EQ(c.main.suite, vrell::kSuiteGcm);
    // The suite can be given by its full TLS name as well as by a short one like aesgcm above.
    ASSERT_EQ(parse(&c, {"-l", "TLS_AES_128_CCM_SHA256"}), 0);
    EXPECT_EQ(c.main.suite, vrell::kSuiteCcm);
    // A value letter at the very end has no value to read.
    EXPECT_EQ(parse(&c, {"-p"}), -1);
    EXPECT_EQ(parse(&c, {"-H"}), -1);
    // A letter of the option string that nothing handles fails; one outside it,
    // "--", a plain word, -V and -? end the options quietly.
    EXPECT_EQ(parse(&c, {"-k", "x"}), -1);
    // The word nosuchword would give -1 if it were reached, so a result of 0 shows that parsing
    // stopped at the argument before it.
    EXPECT_EQ(parse(&c, {"-x", "-H", "nosuchword"}), 0);
    EXPECT_EQ(parse(&c, {"--", "-H", "nosuchword"}), 0);
    EXPECT_EQ(parse(&c, {"word", "-H", "nosuchword"}), 0);
    EXPECT_EQ(parse(&c, {"-V", "-H", "nosuchword"}), 0);
    EXPECT_EQ(parse(&c, {"-?", "-H", "nosuchword"}), 0);
}

}  // namespace
