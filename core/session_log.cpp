#include "core/session_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

#include "core/console.h"
#include "core/settings.h"

namespace brix {

namespace {

const char* const kKinds[] = {"plix_log", "sorvane_log"};
// Digits of the largest sid.
constexpr size_t kSidDigitsMax = 10;

// trace_dir is a prefix to which file names are appended: the folder it names (to list
// and to check) and the text before the file names in that folder.
struct TracePlace {
    std::string folder;  // "." when the prefix holds no slash
    std::string head;    // the prefix up to its last slash (kept), "" when none
    std::string lead;    // what file names begin with in that folder
};

TracePlace trace_place() {
    const std::string& prefix = g_settings.trace_dir;
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return {".", "", prefix};
    return {prefix.substr(0, slash + 1), prefix.substr(0, slash + 1), prefix.substr(slash + 1)};
}

// lead, then a kind, "_", the sid and ".txt".
bool is_log_name(const std::string& name, const std::string& lead) {
    if (name.compare(0, lead.size(), lead) != 0) return false;
    for (const char* kind : kKinds) {
        size_t at = lead.size();
        size_t kind_len = std::strlen(kind);
        if (name.compare(at, kind_len, kind) != 0 || name.compare(at + kind_len, 1, "_") != 0) continue;
        at += kind_len + 1;
        size_t digits = 0;
        while (at + digits < name.size() && name[at + digits] >= '0' && name[at + digits] <= '9') ++digits;
        if (digits == 0 || digits > kSidDigitsMax) return false;
        return name.compare(at + digits, std::string::npos, ".txt") == 0;
    }
    return false;
}

// A log of this server's that counts against the budget: a regular file of its user
// with one name. Anything else is no log of ours and is never removed.
bool counts_as_our_log(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// The logs counted against trace_max_files, oldest first (the order of creation, and
// of modification for those found at start). Holds at most trace_max_files paths.
std::mutex g_count_mutex;
std::list<std::string> g_oldest_first;
std::unordered_map<std::string, std::list<std::string>::iterator> g_counted;
std::once_flag g_started;

// Counts path as the newest log and removes the oldest beyond the budget. A path that
// comes again (a sid of an earlier run) is moved, not counted twice.
void count_log(const std::string& path) {
    const int32_t limit = g_settings.trace_max_files;
    if (limit <= 0) return;
    std::lock_guard<std::mutex> guard(g_count_mutex);
    auto known = g_counted.find(path);
    if (known != g_counted.end()) {
        g_oldest_first.splice(g_oldest_first.end(), g_oldest_first, known->second);
        return;
    }
    g_counted[path] = g_oldest_first.insert(g_oldest_first.end(), path);
    while (g_oldest_first.size() > static_cast<size_t>(limit)) {
        // A log still being written goes too: its session keeps writing the unnamed file.
        unlink(g_oldest_first.front().c_str());
        g_counted.erase(g_oldest_first.front());
        g_oldest_first.pop_front();
    }
}

}  // namespace

bool session_log_is_ours(int dir_fd, const char* name) {
    struct stat st;
    return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && counts_as_our_log(st);
}

namespace {

struct FoundLog {
    timespec modified;
    std::string name;
};

// Orders a priority queue with the oldest log on top.
struct NewerFirst {
    bool operator()(const FoundLog& a, const FoundLog& b) const {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
        return a.name > b.name;
    }
};

// The logs of both kinds that trace_dir holds from earlier runs, newest kept up to the
// budget; only the budget's worth is ever held in memory, however full the folder.
void count_logs_found(const TracePlace& place) {
    const int32_t limit = g_settings.trace_max_files;
    if (limit <= 0) return;
    DIR* dir = opendir(place.folder.c_str());
    if (!dir) return;
    std::priority_queue<FoundLog, std::vector<FoundLog>, NewerFirst> kept;
    int removed = 0;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (!is_log_name(name, place.lead)) continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !counts_as_our_log(st)) continue;
        kept.push({st.st_mtim, name});
        if (kept.size() <= static_cast<size_t>(limit)) continue;
        if (unlinkat(dirfd(dir), kept.top().name.c_str(), 0) == 0) ++removed;
        kept.pop();
    }
    closedir(dir);
    // The queue gives the oldest first.
    for (; !kept.empty(); kept.pop()) count_log(place.head + kept.top().name);
    if (removed > 0)
        console_print(0, "** trace_dir %s: the %d oldest session logs removed (trace_max_files %d)\n",
                      g_settings.trace_dir.c_str(), removed, static_cast<int>(limit));
}

void warn_when_others_may_write(const TracePlace& place) {
    struct stat st;
    if (stat(place.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0) return;
    console_print(0,
                  "** trace_dir %s: other users may write its folder %s (mode %04o, no sticky bit) and so remove "
                  "or replace session logs; give the folder to the server's user alone\n",
                  g_settings.trace_dir.c_str(), place.folder.c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

// Why the file open on fd cannot be this session's log, or nullptr once it is emptied
// and readable by its owner alone.
const char* unfit_for_log(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return "its state cannot be read";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != geteuid()) return "it belongs to another user";
    if (st.st_nlink != 1) return "it has another name (a hard link)";
    if (ftruncate(fd, 0) != 0) return "it cannot be emptied";
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) return "its mode cannot be made 0600";
    return nullptr;
}

}  // namespace

void session_logs_start() {
    if (!g_settings.plix_log) return;
    std::call_once(g_started, [] {
        TracePlace place = trace_place();
        warn_when_others_may_write(place);
        count_logs_found(place);
    });
}

void SessionLog::open(const char* kind, int sid) {
    file_.reset();
    if (!g_settings.plix_log) return;
    session_logs_start();
    char name[64];
    std::snprintf(name, sizeof name, "%s_%d.txt", kind, sid);
    path_ = g_settings.trace_dir + name;
    char text[128];
    const char* why = nullptr;
    // Never through a link, never blocked by a FIFO planted under the name; an existing
    // file is only emptied once it has proved to be a plain file of ours.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        why = e == ELOOP   ? "it is a symbolic link"
              : e == ENXIO ? "it is not a regular file"
                           : strerror_r(e, text, sizeof text);
    } else if ((why = unfit_for_log(fd)) == nullptr) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        file_.reset(fdopen(fd, "w"));
        if (file_) fd = -1;  // the file owns it now
        if (!file_) why = strerror_r(errno, text, sizeof text);
    }
    if (fd >= 0) ::close(fd);
    if (why) {
        console_print(0, "** session log %s not created: %s\n", path_.c_str(), why);
        return;
    }
    count_log(path_);
}

void SessionLog::write(const char* data, size_t len) {
    if (!file_) return;
    if (std::fwrite(data, 1, len, file_.get()) == len && std::fflush(file_.get()) == 0) return;
    char text[128];
    console_print(0, "** session log %s cannot be written (%s): the session goes on without it\n", path_.c_str(),
                  strerror_r(errno, text, sizeof text));
    file_.reset();
}

}  // namespace brix
