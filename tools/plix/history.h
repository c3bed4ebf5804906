// The prompt's history between runs: ~/.local/state/plix/history (or under
// $XDG_STATE_HOME), only its owner may read it, bounded in lines.
#pragma once
#include <string>

namespace plix {

// The most lines kept.
constexpr int kHistoryLines = 1000;

// The file's path, "" when neither XDG_STATE_HOME nor HOME is set.
std::string history_path();

// Makes the file's folders (0700) and the file (0600, an existing one set to 0600);
// false with the reason when that cannot be done, and the history is then not kept.
bool prepare_history_file(const std::string& path, std::string* error);

// The line as it may be kept: the reference data of VERIFY and its kin (PINs) masked.
std::string history_line(const std::string& line);

}  // namespace plix
