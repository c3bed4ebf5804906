// HAProxy's map file: one "SEN backend" line per name.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace senmap {

using MapEntries = std::vector<std::pair<std::string, std::string>>;  // key, backend

// Writes the entries to a new file beside `path` and renames it over `path`, so that
// HAProxy (at a reload) reads either the old map or the new one, never half of one.
// False with the reason in *error; `path` is then untouched.
bool write_map_file(const std::string& path, const MapEntries& entries, std::string* error);

}  // namespace senmap
