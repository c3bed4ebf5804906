// What plix takes when the command line does not say: the environment (PLIX_HOST,
// PLIX_CA, PLIX_CERT, PLIX_KEY, PLIX_PASS_FILE), then ~/.config/plix/config, a file of
// "key value" lines. The command line wins over the environment, which wins over the
// file.
#pragma once
#include <string>

namespace plix {

struct Defaults {
    std::string host, ca, cert, key, pass_file, server_name, timeout;
    // Where each value came from, for messages: "PLIX_CA", "/home/a/.config/plix/config:3".
    std::string host_from, ca_from, cert_from, key_from, pass_file_from, server_name_from, timeout_from;
};

// The most bytes read of the file; its lines are short.
constexpr size_t kMaxConfigBytes = 65536;

// The file's path: $XDG_CONFIG_HOME/plix/config, else $HOME/.config/plix/config; ""
// when neither variable is set.
std::string config_path();

// Fills in what the file at path names (a missing file names nothing); false with the
// reason for a file that cannot be read or holds a line that is not "key value".
bool read_config_file(const std::string& path, Defaults* d, std::string* error);

// Puts the environment's values over those of the file.
void read_environment(Defaults* d);

// "~/x" as $HOME/x; other paths as written.
std::string expand_home(const std::string& path);

}  // namespace plix
