/*
 * Checks the path from configuration text to usable settings. Parsing, whether from a string, a
 * file or command line arguments, fills a Config and reports faults of single lines through an
 * error string; finish_config then runs on the same Config, refuses settings that lack something
 * they depend on, and resolves the ATR. The order matters: a text may parse well and still be
 * refused at the second step, and several tests rely on that split. Two tables of cases cover the
 * parse errors and the ATR results.
 */
#include "sesim/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <vector>

#include "sesim/atr.h"

namespace sesim {
namespace {

// The error is matched as a substring, so a case can pin file name and line number or just the
// telling part of the message.
struct BadCase {
    const char* text;
    const char* error_has;
};

// Test names show the expected error, not the bytes of the case.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.error_has;
}

class ConfigErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(ConfigErrors, NameTheLineAndTheFault) {
    Config cfg;
    std::string err;
    EXPECT_FALSE(parse_config_text(GetParam().text, "card.conf", &cfg, &err));
    EXPECT_NE(err.find(GetParam().error_has), std::string::npos) << err;
}

// Each text has one fault. Cases for im_pin, im_psk and im_key open with a good im_applet line,
// because without it the "follow an im_applet line" error would come instead. The long name has 16
// characters, one over the limit.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigErrors,
                         ::testing::Values(BadCase{"# ok\n\nbogus 1\n", "card.conf:3: unknown key \"bogus\""},
                                           BadCase{"fixed 80CA\n", "card.conf:1: fixed takes PREFIX RESPONSE"},
                                           BadCase{"fixed 80CA 90 00\n", "fixed takes"},
                                           BadCase{"data 80CA 0G\n", "bad hexadecimal data \"0G\""},
                                           BadCase{"data 80C 01\n", "bad hexadecimal command prefix"},
                                           BadCase{"applet A000\n", "an AID has 5 to 16 bytes"},
                                           BadCase{"data_chained 80CA 01 300\n", "the chunk size must be"},
                                           BadCase{"vpcd_port 70000\n", "vpcd_port must be a number"},
                                           BadCase{"pin_tries x\n", "pin_tries must be"},
                                           BadCase{"name sixteen_chars_xx\n", "longer than 15"},
                                           BadCase{"serial_silent yes\n", "serial_silent takes no value"},
                                           BadCase{"im_psk 00\n", "the im_ keys follow an im_applet line"},
                                           BadCase{"im_applet 0102030405\nim_pin 12345\n",
                                                   "im_pin takes 4 or 8 characters"},
                                           BadCase{"im_applet 0102030405\nim_psk 0011\n", "im_psk takes 32 bytes"},
                                           BadCase{"im_applet 0102030405\nim_key 256 00\n", "the key index must be"},
                                           BadCase{"serial_im card\n", "serial_im takes apdu, text or syn"},
                                           BadCase{"plixl_psk 0011\n", "plixl_psk takes 32 bytes"},
                                           BadCase{"plixl_line_ms 10\n", "plixl_line_ms must be"},
                                           BadCase{"plixl_tcp 70000\n", "plixl_tcp must be"}));

// The PLIXL peer has no default PSK: without one it does not start, and with it no
// vpcd link is made for it.
TEST(Config, PlixlPeerNeedsItsPsk) {
    Config cfg;
    std::string err;
    // Parsing accepts the port alone, since the PSK could still come on a later line; the lack of
    // it shows in finish_config.
    ASSERT_TRUE(parse_config_text("plixl_tcp 0\n", "t", &cfg, &err)) << err;
    EXPECT_FALSE(finish_config(&cfg, &err));
    EXPECT_NE(err.find("plixl_psk"), std::string::npos) << err;
    Config with;
    // 64 hexadecimal digits give the 32 bytes that plixl_psk takes.
    ASSERT_TRUE(parse_config_text("plixl_tcp 4710\nplixl_psk " + std::string(64, 'a') + "\nplixl_identity im\n", "t",
                                  &with, &err))
        << err;
    ASSERT_TRUE(finish_config(&with, &err)) << err;
    EXPECT_EQ(with.plixl.port, 4710);
    EXPECT_EQ(with.plixl.identity, "im");
    EXPECT_FALSE(with.vpcd.enabled);
}

// A text identity-module device answers its commands with the first module's AID
// and PIN; without a module there is nothing to answer with.
TEST(Config, SerialIdentityModuleTakesTheFirstModule) {
    Config cfg;
    std::string err;
    // Each im_pin belongs to the im_applet line before it: 12345678 to the AID ending in 05, 9999
    // to the one ending in 06.
    ASSERT_TRUE(
        parse_config_text("serial /tmp/x\nim_applet 0102030405\nim_pin 12345678\n"
                          "im_applet 0102030406\nim_pin 9999\nserial_im syn\n",
                          "t", &cfg, &err))
        << err;
    ASSERT_TRUE(finish_config(&cfg, &err)) << err;
    // The value syn sets both flags, so im_text alone does not tell text from syn.
    EXPECT_TRUE(cfg.serial.im_text && cfg.serial.im_syn);
    EXPECT_EQ(to_hex(cfg.serial.im_aid), "0102030405");
    // The PIN is kept as its characters, eight bytes here, and not decoded as hexadecimal into
    // four.
    EXPECT_EQ(std::string(cfg.serial.im_pin.begin(), cfg.serial.im_pin.end()), "12345678");
    EXPECT_EQ(cfg.card.ims.size(), 2u);

    Config none;
    ASSERT_TRUE(parse_config_text("serial /tmp/x\nserial_im text\n", "t", &none, &err));
    EXPECT_FALSE(finish_config(&none, &err));
    EXPECT_NE(err.find("im_applet"), std::string::npos) << err;
}

TEST(Config, SampleFileLoads) {
    Config cfg;
    std::string err;
    // The expectations below depend on the sample file's content: a change to its applets or its
    // name must be matched here.
    ASSERT_TRUE(load_config_file(SESIM_SAMPLE_CONFIG, &cfg, &err)) << err;
    ASSERT_TRUE(finish_config(&cfg, &err)) << err;
    EXPECT_EQ(cfg.card.applets.size(), 2u);
    EXPECT_EQ(cfg.card.atr, atr_from_name("demo01"));
}

TEST(Config, OverlongLineIsRefused) {
    Config cfg;
    std::string err;
    // The line has 10 + 5000 characters. The count of zeros is even, so the data is valid
    // hexadecimal and the length is what gets it refused.
    EXPECT_FALSE(parse_config_text("data 80CA " + std::string(5000, '0') + "\n", "c", &cfg, &err));
    EXPECT_NE(err.find("longer than 4096"), std::string::npos) << err;
}

TEST(Config, KeysFillTheirSettings) {
    Config cfg;
    std::string err;
    // Keys before the first applet line fill the default applet, entry 0 with an empty AID; the
    // data line after it goes to entry 1. finish_config is not called, so the values checked are
    // those that parsing alone sets.
    ASSERT_TRUE(
        parse_config_text("fixed 80CA 9000\n"
                          "pin 31323334\n"
                          "applet A0000000010203\n"
                          "data 00B0 0102\n"
                          "serial /tmp/x/COM3\n"
                          "serial_error  set  mode   7 \n"
                          "serial_banner Device v1.0 ready\n"
                          "vpcd_port 35964\n",
                          "c", &cfg, &err))
        << err;
    ASSERT_EQ(cfg.card.applets.size(), 2u);
    EXPECT_TRUE(cfg.card.applets[0].aid.empty());
    EXPECT_TRUE(cfg.card.applets[0].has_pin);
    EXPECT_EQ(cfg.card.applets[0].answers.size(), 1u);
    EXPECT_EQ(to_hex(cfg.card.applets[1].aid), "A0000000010203");
    EXPECT_FALSE(cfg.card.applets[1].has_pin);
    ASSERT_EQ(cfg.card.applets[1].answers.size(), 1u);
    EXPECT_EQ(cfg.serial.path, "/tmp/x/COM3");
    ASSERT_EQ(cfg.serial.error_lines.size(), 1u);
    // Runs of spaces between words shrink to one and the trailing space is dropped.
    EXPECT_EQ(cfg.serial.error_lines[0], "set mode 7");
    EXPECT_EQ(cfg.serial.banner, "Device v1.0 ready");
    EXPECT_TRUE(cfg.vpcd.enabled);
    EXPECT_EQ(cfg.vpcd.port, 35964);
}

struct AtrCase {
    const char* text;
    const char* atr;  // nullptr: finish_config refuses
};

void PrintTo(const AtrCase& c, std::ostream* os) {
    *os << (c.atr ? c.atr : "refused");
}

class AtrSettings : public ::testing::TestWithParam<AtrCase> {};

TEST_P(AtrSettings, ResolveToOneAtr) {
    Config cfg;
    std::string err;
    // Every text must parse, even the refused one, whose fault is left for finish_config to find.
    ASSERT_TRUE(parse_config_text(GetParam().text, "c", &cfg, &err)) << err;
    bool ok = finish_config(&cfg, &err);
    if (!GetParam().atr) {
        EXPECT_FALSE(ok);
        return;
    }
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(to_hex(cfg.card.atr), GetParam().atr);
}

// For name AB the TCK is 82^80^01^41^42 = 00. With name Z the count in T0 drops from 2 to 1 and no
// TCK is added, as no TD1 is present.
INSTANTIATE_TEST_SUITE_P(Cases, AtrSettings,
                         ::testing::Values(AtrCase{"", "3B878001736573696D303166"},  // default name sesim01
                                           AtrCase{"name AB\n", "3B828001414200"},
                                           AtrCase{"atr 3B81810141\n", "3B8181014140"},        // TCK appended
                                           AtrCase{"atr 3B81810141FF\n", "3B8181014140"},      // TCK corrected
                                           AtrCase{"atr 3B02AABB\nname Z\n", "3B015A"},        // name replaces history
                                           AtrCase{"atr_raw 3B81810141FF\n", "3B81810141FF"},  // kept broken on purpose
                                           AtrCase{"atr 3B8180\n", nullptr}));

TEST(Config, CommandLineUsesTheSameKeys) {
    char tmpl[] = "/tmp/sesim-conf-XXXXXX";
    // mkstemp writes the real name over the X characters, so tmpl has to be a writable array and
    // is the path from here on.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    std::string text = "fixed 80CA 019000\nname fromfile\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);

    // Option names work with dashes or underscores, and a value with a space is one argument.
    std::vector<std::string> args = {"sesim",           "--config",    tmpl,          "--name", "cli",
                                     "--serial-banner", "hello there", "--vpcd-port", "40000",  "--serial_silent"};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until parsing is
    // done.
    for (auto& a : args) argv.push_back(a.data());
    Config cfg;
    std::string err;
    EXPECT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), &cfg, &err), CommandLine::run) << err;
    unlink(tmpl);
    EXPECT_EQ(cfg.name, "cli") << "later options replace the file's values";
    // The file's fixed line remains in force although its name was replaced.
    EXPECT_EQ(cfg.card.applets[0].answers.size(), 1u);
    EXPECT_EQ(cfg.serial.banner, "hello there");
    EXPECT_EQ(cfg.vpcd.port, 40000);
    EXPECT_TRUE(cfg.serial.silent);

    struct Bad {
        std::vector<std::string> args;
        CommandLine result;
    };
    for (const Bad& b :
         {Bad{{"sesim", "--help"}, CommandLine::help}, Bad{{"sesim", "--fixed", "80CA"}, CommandLine::error},
          Bad{{"sesim", "--nope"}, CommandLine::error}, Bad{{"sesim", "stray"}, CommandLine::error},
          Bad{{"sesim", "--config", "/nonexistent/x"}, CommandLine::error}}) {
        // Elements of the list are const, while argv needs writable characters, hence the copy.
        std::vector<std::string> copy = b.args;
        std::vector<char*> v;
        for (auto& a : copy) v.push_back(a.data());
        Config c;
        EXPECT_EQ(parse_command_line(static_cast<int>(v.size()), v.data(), &c, &err), b.result) << b.args.back();
    }
}

}  // namespace
}  // namespace sesim
