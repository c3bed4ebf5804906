#include "core/server_state.h"

#include "core/console.h"

namespace brix {

int read_config(ServerState& state, const char* dir) {
    std::string prefix = dir ? dir : "./config/";
    if (prefix.size() > kConfigDirMax) return -1;
    state.seids.clear();
    state.config_dir = prefix;
    read_config_file(state.settings, state.config_dir + "config.txt");
    // What the identifier files say goes to the consoles as config.txt has them.
    console_configure(state.settings);
    read_identifier_files(state);
    return 0;
}

}  // namespace brix
