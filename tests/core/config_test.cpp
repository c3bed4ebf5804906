#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "core/config_report.h"
#include "core/settings.h"
#include "tests/core/core_fixture.h"

using brix::test::TempDir;

namespace {

struct ConfigCase {
    const char* name;
    std::string text;
    std::function<void(const brix::Settings& s)> check;
    brix::BuildProfile build = brix::kConsoleBuild;
};

// Test names show the case's name, not its bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

// One character more than the 127 a password may have.
const std::string kLong128(128, 'x');

std::vector<ConfigCase> cases() {
    return {
        {"defaults_without_lines", "",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.server_timeout, 600000);
             EXPECT_EQ(s.password, "vimbor");
             EXPECT_EQ(s.server_port, "0.0.0.0:8888");
             EXPECT_NE(s.server_port2, s.server_port);
             EXPECT_EQ(s.grid_max_slots, 1);
             EXPECT_EQ(s.grid[0].remote_slot, 1010);
             EXPECT_EQ(s.grid_server.find(".invalid"), s.grid_server.size() - 8);
             EXPECT_EQ(s.enable_plix, 1);
             EXPECT_EQ(s.grid_timeout, 10000);
         }},
        {"grid_timeout_read", "grid_timeout 250\n", [](const brix::Settings& s) { EXPECT_EQ(s.grid_timeout, 250); }},
        {"tab_separated_line_ends_reading", "server_timeout\t5\nenable_plix no\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.server_timeout, 600000);
             EXPECT_EQ(s.enable_plix, 1);
         }},
        {"flag_only_lower_case_yes", "enable_plix YES\nenable_tls_se 1\nplix_verbose yes\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.enable_plix, 0);
             EXPECT_EQ(s.enable_tls_se, 0);
             EXPECT_EQ(s.plix_verbose, 1);
         }},
        {"times_take_units", "server_timeout 5s\nserver_timeout2 250ms\nserver_cnx_timeout2 2m\ngrid_timeout 40\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.server_timeout, 5000);
             EXPECT_EQ(s.server_timeout2, 250);
             EXPECT_EQ(s.server_cnx_timeout2, 120000);
             EXPECT_EQ(s.grid_timeout, 40);
         }},
        // A number the server would misread keeps the default instead.
        {"numbers_are_whole_and_in_range",
         "server_timeout2 abc\nmax_handshakes -5\nnb_session_max 12x\nhandshake_timeout 5h\n"
         "server_timeout 99999999m\ncache_nb_digits 0\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.server_timeout2, 30000);
             EXPECT_EQ(s.max_handshakes, 64);
             EXPECT_EQ(s.nb_session_max, 1000);
             EXPECT_EQ(s.handshake_timeout, 5000);
             EXPECT_EQ(s.server_timeout, 600000);
             EXPECT_NE(brix::settings_dump(s).find("\ncache_nb_digits 3\n"), std::string::npos);
         }},
        {"hexadecimal_with_and_without_0x", "bg_color 0x00FF00\npen_color ff\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.bg_color, 0x00FF00u);
             EXPECT_EQ(s.pen_color, 0xFFu);
         }},
        {"grid_port_out_of_range_refused", "grid_port 70000\n",
         [](const brix::Settings& s) { EXPECT_EQ(s.grid_port, 7785); }},
        {"comments_and_trailing_tokens", "// enable_plix no\n* x y\nenable_tls_se no // off\n\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.enable_plix, 1);
             EXPECT_EQ(s.enable_tls_se, 0);
         }},
        {"key_without_value_stops", "server_timeout 7\nserver_timeout2\nserver_timeout 9\n",
         [](const brix::Settings& s) { EXPECT_EQ(s.server_timeout, 7); }},
        {"later_line_wins", "trace_dir a/\ntrace_dir b/\n",
         [](const brix::Settings& s) { EXPECT_EQ(s.trace_dir, "b/"); }},
        {"unknown_and_wrong_case_keys_ignored", "Server_timeout 3\nbogus 1\n",
         [](const brix::Settings& s) { EXPECT_EQ(s.server_timeout, 600000); }},
        {"over_long_text_refused", "password " + kLong128 + "\ngrid_board " + std::string(32, 'b') + "\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.password, "vimbor");
             EXPECT_EQ(s.grid_board, "Vekt9");
         }},
        {"text_at_its_limit_taken", "password " + std::string(127, 'p') + "\n",
         [](const brix::Settings& s) { EXPECT_EQ(s.password, std::string(127, 'p')); }},
        {"grid_list_after_count", "grid_max_slots 4\ngrid_first_slot 20\n",
         [](const brix::Settings& s) {
             for (int k = 0; k < 4; ++k) EXPECT_EQ(s.grid[k].remote_slot, 20 + k);
             EXPECT_EQ(s.grid[3].atr_len, 9);
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.grid[3].atr) + 2, 7), "PLIX004");
         }},
        {"grid_list_before_count", "grid_first_slot 20\ngrid_max_slots 4\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.grid[0].remote_slot, 20);
             EXPECT_EQ(s.grid[1].remote_slot, 0);
             EXPECT_EQ(s.grid[1].atr_len, 0);
         }},
        {"grid_explicit_numbers", "grid_max_slots 3\ngrid_first_slot 20 31 42 x 50\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.grid[0].remote_slot, 20);
             EXPECT_EQ(s.grid[1].remote_slot, 31);
             EXPECT_EQ(s.grid[2].remote_slot, 42);
             EXPECT_EQ(s.grid[3].remote_slot, 0);
         }},
        {"grid_first_slot_not_a_number_keeps_setting", "grid_first_slot abc\n",
         [](const brix::Settings& s) { EXPECT_EQ(s.grid_first_slot, 1010); }},
        {"gridhist_count_modulo_16", "grid_max_slots 2\ngridhist ABC " + std::string(17, 'Z') + "\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.grid[0].atr_len, 5);
             EXPECT_EQ(s.grid[0].atr[1], 3);
             EXPECT_EQ(s.grid[1].atr[1], 1);
             EXPECT_EQ(s.grid[1].atr_len, 3);
         }},
        {"grid_slots_cut_to_16", "grid_max_slots 40\ngrid_first_slot 1\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.grid_max_slots, 16);
             EXPECT_EQ(s.grid[15].remote_slot, 16);
         }},
        {"console_build_has_grid_by_default", "", [](const brix::Settings& s) { EXPECT_EQ(s.grid_max_slots, 1); }},
        {"platform_build_without_external_grid_line", "enable_plix no\n",
         [](const brix::Settings& s) { EXPECT_EQ(s.grid_max_slots, 0); }, brix::kPlatformBuild},
        {"i2c_addresses_and_pins", "i2c_max_devices 3\ni2c_first_adr 5\ni2c_reset_pins 11 12 13\ni2c_E_pins 1 2 x\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.i2c_address[0], 5);
             EXPECT_EQ(s.i2c_address[2], 7);
             EXPECT_EQ(s.i2c_device_of_address[6], 1);
             EXPECT_EQ(s.i2c_reset_pin[7], 13);
             EXPECT_EQ(s.i2c_e_pin_count, 2);
         }},
        {"i2c_explicit_addresses_wrap", "i2c_max_devices 2\ni2c_first_adr 255 300\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.i2c_address[0], 255);
             EXPECT_EQ(s.i2c_address[1], 300 % 256);
         }},
    };
}

// Needs no members: the directory is local to the test and the settings are global.
class ConfigTable : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTable, Reads) {
    TempDir dir;
    auto st = brix::test::load_core(dir, {{"config.txt", GetParam().text}}, GetParam().build);
    GetParam().check(st->settings);
}

// The generator's name for a row replaces the default numbering, so a failing row can be picked by
// name.
INSTANTIATE_TEST_SUITE_P(Lines, ConfigTable, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// Lines that change nothing keep their effect, and the operator is told why.
TEST(Config, LinesThatChangeNothingAreReported) {
    struct Case {
        std::string text;
        const char* warning;  // nullptr: nothing to report
        std::function<void(const brix::Settings& s)> check;
    };
    const Case cases[] = {
        {"server_timeout 5\n// server_timeout\n\nenable_plix no // off\n", nullptr,
         [](const brix::Settings& s) { EXPECT_EQ(s.server_timeout, 5); }},
        {"server_timeout 7\nserver_timeout2\nserver_timeout 9\n",
         "** CONFIG line 2: server_timeout2 without a value, the rest of the file is not read\n",
         [](const brix::Settings& s) { EXPECT_EQ(s.server_timeout, 7); }},
        {"// tabs\nserver_timeout\t5\nenable_plix no\n",
         "** CONFIG line 2: tab between key and value (use blanks), the rest of the file is not read\n",
         [](const brix::Settings& s) { EXPECT_EQ(s.enable_plix, 1); }},
        {"server_timeout\t5 x\nenable_plix no\n",
         "** CONFIG line 1: tab between key and value (use blanks), line ignored\n",
         [](const brix::Settings& s) {
             EXPECT_EQ(s.server_timeout, 600000);
             EXPECT_EQ(s.enable_plix, 0);
         }},
        {"enable_plix no\nServer_timeout 3\nserver_timeout 4\n",
         "** CONFIG line 2: unknown key Server_timeout ignored\n",
         [](const brix::Settings& s) { EXPECT_EQ(s.server_timeout, 4); }},
        {"grid_board " + std::string(32, 'b') + "\n",
         "** CONFIG line 1: grid_board longer than 31 characters, ignored\n",
         [](const brix::Settings& s) { EXPECT_EQ(s.grid_board, "Vekt9"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        dir.write("config.txt", c.text);
        brix::Settings s = brix::settings_for_build(brix::kConsoleBuild);
        testing::internal::CaptureStdout();
        brix::read_config_file(s, dir.path() + "config.txt");
        std::string out = testing::internal::GetCapturedStdout();
        if (c.warning) {
            // The message names the file it is about.
            std::string expected = c.warning;
            expected.replace(expected.find("CONFIG"), 6, dir.path() + "config.txt");
            EXPECT_EQ(out, expected);
        } else {
            EXPECT_EQ(out, "");
        }
        c.check(s);
    }
}

// The settings in force in the console build when config.txt sets nothing.
const char kDefaultDump[] =
    "ca_file root.pem\nca_dir (empty)\ncrl_file (empty)\ncert_file server.pem\nkey_file serverkey.pem\n"
    "cache_dir ./\ntrace_dir ./\nstart_delay 0\npassword (set, not shown)\npassword_file (empty)\n"
    "cipher_list ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH\nserver_port 0.0.0.0:8888\nserver_port2 0.0.0.0:8889\n"
    "status_port (empty)\ncontrol_socket (empty)\nserver_timeout 600000\nhandshake_timeout 5000\n"
    "max_handshakes 64\nmax_handshakes_per_address 8\nmax_sessions_per_user 100\nmax_sessions_unknown_user 8\n"
    "server_timeout2 30000\nserver_cnx_timeout2 10000\nsorvane_wait_end_time 60000\ndouble_wait_time 1000\n"
    "auto_restart no\nse_default_access yes\nrestricted_seid_list no\nuse_sen_as_cardsn no\nenable_plix yes\n"
    "enable_tls_se yes\nipv6_dual_stack no\nsession_console_tile no\ngrid_server grid.invalid\ngrid_port 7785\n"
    "grid_timeout 10000\ngrid_board Vekt9\ngrid_max_slots 1\ngridaid 010203040500\nnb_session_per_sec 1000\n"
    "nb_session_max 1000\nmax_relay_per_address 32\nwait_time_out 0\ni2c_verbose no\ni2c_max_devices 0\n"
    "i2c_size 128\ni2c_decoder no\nplix_verbose no\nis_external_grid yes\ngrid_password (set, not shown)\n"
    "secure_element_index yes\nreader_verbose yes\nreader_console yes\nsystem_console yes\nsystem_console2 yes\n"
    "line_size 140\nfont_size 18\nbg_color 0xFFFFFF\npen_color 0x000000\nclose_session_console yes\n"
    "close_session_delay 0\nplix_log yes\ntrace_max_files 10000\ntrace_max_bytes 16777216\n"
    "trace_max_bytes_unknown_user 1048576\ncache_enable yes\ncache_timeout 300\ncache_nb_digits 3\n"
    "cache_for_ever no\ngrid_first_slot 1010\ni2c_first_adr (no I2C device)\n";

// Reads text as config.txt of the console build into s, which starts from the build's
// defaults; the problems it reports, each as "line <n>: <text>".
std::vector<std::string> read_lines(const TempDir& dir, const std::string& text, brix::Settings& s) {
    dir.write("config.txt", text);
    s = brix::settings_for_build(brix::kConsoleBuild);
    brix::ConfigProblems problems;
    brix::read_config_file(s, dir.path() + "config.txt");
    std::vector<std::string> out;
    for (const std::string& line : problems.lines()) out.push_back(line.substr(line.find(" line ") + 1));
    return out;
}

// Each default comes from the key table alone: a reset and an empty file give it,
// whatever was read before.
TEST(Config, DefaultsComeFromTheKeyTable) {
    TempDir dir;
    brix::Settings s;
    EXPECT_TRUE(read_lines(dir, "server_timeout 5\ncache_timeout 9\nenable_plix no\nbg_color 0\n", s).empty());
    EXPECT_TRUE(read_lines(dir, "", s).empty());
    // The file settings read are taken whole, against the working directory.
    std::string expected = kDefaultDump;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    for (const std::string key : {"ca_file ", "cert_file ", "key_file "}) {
        const size_t at = ("\n" + expected).find("\n" + key);
        ASSERT_NE(at, std::string::npos) << key;
        expected.insert(at + key.size(), std::string(cwd) + "/");
    }
    EXPECT_EQ(brix::settings_dump(s), expected);
    EXPECT_TRUE(s.enable_plix);
    EXPECT_FALSE(s.ipv6_dual_stack);
}

// The keys that change nothing are read and checked like the others, and the dump
// shows what they were set to.
TEST(Config, KeysWithoutEffectAreCheckedAndShown) {
    struct Case {
        std::string text;
        const char* shown;    // the key's line in the dump
        const char* problem;  // nullptr: none
    };
    const Case cases[] = {
        {"cache_dir /var/cache/brix/\n", "cache_dir /var/cache/brix/", nullptr},
        {"cache_dir " + std::string(128, 'c') + "\n", "cache_dir ./",
         "line 1: cache_dir longer than 127 characters, ignored"},
        {"auto_restart yes\n", "auto_restart yes", nullptr},
        {"cache_enable YES\n", "cache_enable no", "line 1: cache_enable YES is read as no (only yes is true)"},
        {"wait_time_out 2s\n", "wait_time_out 2000", nullptr},
        {"wait_time_out 2h\n", "wait_time_out 0",
         "line 1: wait_time_out 2h is not a time (milliseconds, or a number with ms, s or m), ignored"},
        {"i2c_size 65536\n", "i2c_size 65536", nullptr},
        {"i2c_size 0\n", "i2c_size 128", "line 1: i2c_size 0 is out of range (1 to 65536), ignored"},
        {"i2c_verbose yes\ni2c_decoder yes\n", "i2c_decoder yes", nullptr},
        {"cache_timeout 12x\n", "cache_timeout 300", "line 1: cache_timeout 12x is not a whole number, ignored"},
        {"cache_nb_digits 9\n", "cache_nb_digits 9", nullptr},
        {"cache_for_ever yes\ncache_for_ever no\n", "cache_for_ever no",
         "line 2: cache_for_ever given again (first on line 1): this line wins"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        TempDir dir;
        brix::Settings s;
        const std::vector<std::string> problems = read_lines(dir, c.text, s);
        if (c.problem) {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0], c.problem);
        } else {
            EXPECT_TRUE(problems.empty());
        }
        EXPECT_NE(("\n" + brix::settings_dump(s)).find("\n" + std::string(c.shown) + "\n"), std::string::npos);
    }
}

// The start-up step that sets the server TLS defaults puts back the PLIX server's
// files, pass phrase, ciphers and both listening addresses, and nothing else.
TEST(Config, TlsDefaultsStepPutsBackOnlyTheServersTls) {
    TempDir dir;
    brix::Settings s;
    ASSERT_TRUE(read_lines(dir,
                           "ca_file a.pem\nca_dir ca/\ncrl_file c.pem\ncert_file d.pem\nkey_file e.pem\n"
                           "password secret\ncipher_list HIGH\nserver_port 127.0.0.1:1\nserver_port2 127.0.0.1:2\n"
                           "trace_dir t/\nstatus_port 127.0.0.1:3\ngrid_password other\ncache_dir x/\n",
                           s)
                    .empty());
    brix::settings_set_tls_defaults(s);
    EXPECT_EQ(s.ca_file, "root.pem");
    EXPECT_EQ(s.ca_dir, "");
    EXPECT_EQ(s.crl_file, "");
    EXPECT_EQ(s.cert_file, "server.pem");
    EXPECT_EQ(s.key_file, "serverkey.pem");
    EXPECT_EQ(s.password, "vimbor");
    EXPECT_EQ(s.cipher_list, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
    EXPECT_EQ(s.server_port, "0.0.0.0:8888");
    EXPECT_EQ(s.server_port2, "0.0.0.0:8889");
    EXPECT_EQ(s.trace_dir, "t/");
    EXPECT_EQ(s.status_port, "127.0.0.1:3");
    EXPECT_EQ(s.grid_client_password, "other");
    EXPECT_NE(brix::settings_dump(s).find("\ncache_dir x/\n"), std::string::npos);
}

TEST(Config, MissingFileKeepsDefaultsInEveryBuild) {
    TempDir dir;
    auto st = brix::test::load_core(dir, {}, brix::kPlatformBuild);
    EXPECT_EQ(st->settings.grid_max_slots, 1);
    EXPECT_EQ(st->settings.is_external_grid, 0);
}

TEST(Config, DirectoryPrefixLimit) {
    auto st = std::make_unique<brix::ServerState>();
    EXPECT_EQ(brix::read_config(*st, std::string(128, 'd').c_str()), -1);
    EXPECT_EQ(brix::read_config(*st, nullptr), 0);
    EXPECT_EQ(st->config_dir, "./config/");
}

}  // namespace
