// The session logs of both services in trace_dir (plix_log_<sid>.txt and
// sorvane_log_<sid>.txt): created so that no link leads them elsewhere, readable by
// the server's user alone, and bounded in number by trace_max_files.
#pragma once
#include <cstddef>
#include <string>

#include "core/text.h"

namespace brix {

// Once per process (later calls do nothing), when plix_log is yes: warns on channel 0
// when other users may write trace_dir's folder and it has no sticky bit, and counts
// the logs of both kinds already there, removing the oldest beyond trace_max_files.
void session_logs_start();

// Whether the entry name of the open folder dir_fd is a session log of this server's: a
// regular file of its user with one name (a link or another user's file is not).
bool session_log_is_ours(int dir_fd, const char* name);

// One session's log. Every failure is told once on channel 0 and leaves the session
// without its log; the session itself goes on.
class SessionLog {
public:
    // Creates "<trace_dir><kind>_<sid>.txt" when plix_log is yes. An existing regular
    // file of the server's user with no other name is emptied, as a new one; a symbolic
    // link, any other kind of file, another user's file or a file with a second name
    // (hard link) is left as it is and the session gets no log.
    void open(const char* kind, int sid);
    bool is_open() const { return file_ != nullptr; }
    // Writes and flushes; the first failure ends the log.
    void write(const char* data, size_t len);
    void write(const std::string& text) { write(text.data(), text.size()); }
    void close() { file_.reset(); }

private:
    UniqueFile file_;
    std::string path_;
};

}  // namespace brix
