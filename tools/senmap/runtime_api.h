// The runtime API of a running HAProxy on its stats socket (a Unix socket of level
// admin): the map's entries are read with "show map" and changed with "add map",
// "set map" and "del map", one command per connection, so that no reload is needed.
#pragma once
#include <string>

#include "tools/senmap/map_file.h"

namespace senmap {

// The "show map" answer may hold this many bytes; a bigger one counts as a failure.
constexpr size_t kShowMapRoom = 1 << 20;

struct PushResult {
    bool ok = false;
    std::string error;  // the first failure
    int added = 0, changed = 0, removed = 0;
    // Keys HAProxy holds that cannot be written into a command; left as they are.
    std::vector<std::string> skipped;
};

// Makes the map `map_name` of the HAProxy at `socket_path` hold exactly `entries`:
// first every addition and change, then every removal, so that a name that stays
// never disappears on the way. Each command and answer has answer_ms.
PushResult push_map(const std::string& socket_path, const std::string& map_name, const MapEntries& entries,
                    int answer_ms);

}  // namespace senmap
