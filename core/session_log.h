// The session logs of both services in trace_dir (plix_log_<n>.txt and
// sorvane_log_<n>.txt): each a new file that no link leads elsewhere, readable by the
// server's user alone, bounded in bytes (trace_max_bytes) and, per kind, in number
// (trace_max_files): relay clients, who need no certificate, cannot push a PLIX log out.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/settings.h"
#include "core/text.h"

namespace brix {

struct ServerState;

// Whether the entry name of the open folder dir_fd is a session log of this server's: a
// regular file of its user with one name (a link or another user's file is not).
bool session_log_is_ours(int dir_fd, const char* name);

// Names a session's log may try before the session goes without one. A name that is
// taken also moves the session counter past it, so each is tried once in a run.
constexpr int kLogNameTries = 1000;

// Why a session's log holds less than the session: it could not be created, every
// name it could take was taken, a write failed, or it reached its size bound.
enum class SessionLogLoss { kNotCreated = 0, kNamesTaken = 1, kWriteFailed = 2, kCut = 3 };
constexpr int kSessionLogLossKinds = 4;
const char* session_log_loss_name(SessionLogLoss reason);  // "not_created", "names_taken"...

// The session logs of one server: the logs of each kind that trace_dir holds, counted
// against trace_max_files (the oldest beyond it go), and how many logs were lost and why.
class SessionLogs {
public:
    static constexpr int kKinds = 2;  // plix_log, sorvane_log

    // Once (later calls do nothing), when plix_log is yes: warns on channel 0 when other
    // users may write trace_dir's folder and it has no sticky bit, and counts the logs of
    // each kind already there, removing the oldest beyond trace_max_files.
    void start(const Settings& settings);
    // Counts path as the newest log of kind and removes the oldest of that kind beyond
    // trace_max_files. A path that comes again (a sid of an earlier run) is moved, not
    // counted twice.
    void count(const Settings& settings, int kind, const std::string& path);

    // How many logs each reason has cost since the start.
    uint64_t lost(SessionLogLoss reason) const {
        return lost_[static_cast<int>(reason)].load(std::memory_order_relaxed);
    }
    void note_lost(SessionLogLoss reason) { lost_[static_cast<int>(reason)].fetch_add(1, std::memory_order_relaxed); }

private:
    // The logs of one kind, oldest first (the order of creation, and of modification for
    // those found at start). Holds at most trace_max_files paths. Each kind has its own:
    // relay connections, which anyone may open, never remove a PLIX log.
    struct Budget {
        std::list<std::string> oldest_first;
        std::unordered_map<std::string, std::list<std::string>::iterator> counted;
    };
    std::mutex count_mutex_;
    Budget budgets_[kKinds];
    std::once_flag started_;
    std::atomic<uint64_t> lost_[kSessionLogLossKinds] = {};
};

// One session's log. Every failure is told once on channel 0 and leaves the session
// without its log; the session itself goes on.
class SessionLog {
public:
    // Creates "<trace_dir><kind>_<n>.txt" as a new file when plix_log is yes, n being
    // the sid. When anything already has that name (an earlier file, a link, another
    // user's file planted in a shared folder), the next free number is drawn from the
    // session counter, at most kLogNameTries names in all. Returns the number of the log
    // created, or 0 when the session has none. At most max_bytes bytes of the session
    // are written (0 or less: no bound), then a last line that says so; limit_name is
    // the setting that line names.
    // server: its settings, its session counter (for another number when the sid's is
    // taken) and its logs (which count this one and its losses).
    int open(ServerState& server, const char* kind, int sid, int64_t max_bytes, const char* limit_name);
    bool is_open() const { return file_ != nullptr; }
    // Writes and flushes; the first failure, or the byte bound, ends the log.
    void write(const char* data, size_t len);
    void write(const std::string& text) { write(text.data(), text.size()); }
    void close() { file_.reset(); }

private:
    UniqueFile file_;
    SessionLogs* logs_ = nullptr;
    std::string path_;
    int64_t max_bytes_ = 0;
    int64_t written_ = 0;
    const char* limit_name_ = "";
};

// The lines that tell a session's start and end, the same on the console and in the
// session's log but for the line end ("...\n" on the console, "\r\n" in the log).
struct SessionConnectLine {
    // Both ends of the connected socket fd; now is the time the line gives.
    SessionConnectLine(std::string now, int fd);
    // "(now) Client (address:port) <who>is connected (<ids>) from client:port"
    std::string text(const std::string& who, const std::string& ids) const;

    std::string now;
    std::string address, client;
    int port = 0, client_port = 0;
};
// "(now) End of session (sid=<sid>), <count> secure elements has been powered off"
std::string session_end_text(const std::string& now, int sid, int count);

}  // namespace brix
