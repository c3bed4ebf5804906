/*
 * Finds where the prompt's history is kept, gets that place ready with access for its owner alone,
 * and masks lines before they are stored. The prompt calls history_path, then prepare_history_file
 * with the result, and passes each line through history_line before it enters the history.
 */
#include "tools/plix/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/apdu_mask.h"

namespace plix {

std::string history_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/plix/history";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/state/plix/history";
    return "";
}

bool prepare_history_file(const std::string& path, std::string* error) {
    if (path.empty()) {
        *error = "neither HOME nor XDG_STATE_HOME is set";
        return false;
    }
    // Each folder on the way, as mkdir -p makes them.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        // A folder that exists already is fine and keeps its mode; 0700 applies to those made
        // here.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    // There is no O_TRUNC, so the lines of earlier runs stay. O_NOFOLLOW makes the open fail when
    // the file itself is a symbolic link.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // The commands typed name the user's cards and applications.
    const bool ok = fchmod(fd, 0600) == 0;
    // close() may change errno, so the reason is saved for the message below.
    const int saved = errno;
    close(fd);
    if (!ok) {
        *error = "cannot make " + path + " private: " + std::strerror(saved);
        return false;
    }
    return true;
}

std::string history_line(const std::string& line) {
    return brix::mask_secrets(line);
}

}  // namespace plix
