// sesim's settings: one table of keys serves the configuration file ("key value ...")
// and the command line ("--key value ...").
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "sesim/engine.h"
#include "sesim/plixl_peer.h"
#include "sesim/tls_tcp.h"

namespace sesim {

struct SerialConfig {
    std::string path;  // symbolic link made to the pty's slave side; empty: no device
    std::string empty_reply = "Ready";
    bool silent = false;
    int echo_ok_at = 1;                    // the Nth "echo" since the port was opened answers OK
    std::vector<std::string> error_lines;  // lines answered "ERROR"
    std::string banner;                    // a line sent on its own after each open of the port
    int banner_delay_ms = 200;
    bool power_on_open = false;  // card powered when the port opens, before "on"
    // A device that speaks the identity module's text commands ("user", "binder",
    // "derive") to the first identity-module applet; `im_syn` adds the "syn" start and
    // the anonymous "user" that unlocks with the configured PIN.
    bool im_text = false;
    bool im_syn = false;
    Bytes im_aid;
    Bytes im_pin;
    // While this file exists the device answers nothing (empty: no such switch).
    std::string fault_file;
};

struct VpcdConfig {
    bool enabled = false;
    std::string host = "127.0.0.1";
    int port = 35963;
    // While this file exists the card is out: an APDU that arrives is left unanswered
    // and the connection dropped, and no new connection is made (empty: no such switch).
    std::string fault_file;
};

struct Config {
    Config();

    CardConfig card;
    SerialConfig serial;
    VpcdConfig vpcd;
    TlsTcpConfig tls_tcp;
    PlixlConfig plixl;

    // ATR sources, resolved by finish_config.
    std::string name = "sesim01";
    bool name_set = false;
    Bytes atr;
    bool atr_set = false;
    bool atr_raw = false;
};

// Reads "key value ..." lines; blank lines and lines starting with '#' are skipped.
// `origin` names the source in error messages.
bool parse_config_text(const std::string& text, const std::string& origin, Config* cfg, std::string* err);
bool load_config_file(const std::string& path, Config* cfg, std::string* err);

enum class CommandLine { run, help, error };
CommandLine parse_command_line(int argc, char** argv, Config* cfg, std::string* err);

// Builds the ATR from the atr, atr_raw and name settings; starts vpcd when no
// transport was chosen (serial device, TLS over TCP or the PLIXL peer).
bool finish_config(Config* cfg, std::string* err);

void print_usage(FILE* out);

// True when `path` names an existing file: the fault switch is on.
bool fault_file_present(const std::string& path);

}  // namespace sesim
