// vrell's run configuration and its command line: single-letter options, most of
// the behaviour chosen through the words of -H (one table row per word).
#pragma once
#include <string>
#include <vector>

#include "vrell/file_protect.h"
#include "vrell/session.h"

namespace vrell {

constexpr size_t kMaxScriptLines = 128;
constexpr size_t kMaxScriptLine = 4096;  // characters, before CR LF is appended

struct ScriptLine {
    std::string text;  // ends with CR LF
    int repeat = 1;
};

struct RunConfig {
    RunConfig();
    ClientSession main, remote;
    // Identity-module settings.
    int hw = 0;
    int com_port = 8;
    int baud = 19200;
    int reset_wait = 1000;
    bool serial_reset = false;
    bool rts_reset = false;
    std::string serial_name = "/dev/ttyACM0";
    bool serial_by_name = false;  // the last of -H serial and -H com decides
    // The AID and PIN of the server and test modes: -H aid and raid, pin and rpin.
    std::string global_aid, global_pin;
    // Server modes: the DER certificate of the module's key 0 (certificate mode).
    std::string cert_file;
    // Console settings.
    bool console = false;
    bool repeat = false;
    bool banner = false;
    bool tracing = true;
    std::vector<ScriptLine> script;
    bool ttcrypto = false, tttlsim = false;
    // File protection: the table in option order, and the settings of the next entry.
    std::vector<FileEntry> files;
    std::string next_meta;
    int next_fkey = 0;
};

// The defaults of the server and test modes, set before their options are read: the
// main session on port 444 with AID 010203040500 (also the global AID) and 60 s per
// record, the serial reset on, and binder and derivation by the module (HW 0 unless
// an option says otherwise; -H noim puts mode im's module in software).
void server_mode_defaults(RunConfig* cfg);
// Reads the options from argv[first] on. 0, or -1 after printing why.
int parse_options(RunConfig* cfg, int argc, char** argv, int first);
// One -H word; 0 or -1.
int apply_word(RunConfig* cfg, const char* word);

}  // namespace vrell
