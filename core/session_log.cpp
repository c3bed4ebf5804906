#include "core/session_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <list>
#include <mutex>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/console.h"
#include "core/server_state.h"
#include "platform/net.h"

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

TracePlace trace_place(const Settings& settings) {
    const std::string& prefix = settings.trace_dir;
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return {".", "", prefix};
    return {prefix.substr(0, slash + 1), prefix.substr(0, slash + 1), prefix.substr(slash + 1)};
}

constexpr int kKindCount = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);
static_assert(kKindCount == SessionLogs::kKinds, "a budget for every kind");

int kind_index(const char* kind) {
    for (int k = 0; k < kKindCount; ++k)
        if (std::strcmp(kKinds[k], kind) == 0) return k;
    return 0;
}

// The kind (an index into kKinds) of a name made of lead, a kind, "_", a number and
// ".txt"; -1 for any other name.
int log_kind_of(const std::string& name, const std::string& lead) {
    if (name.compare(0, lead.size(), lead) != 0) return -1;
    for (int k = 0; k < kKindCount; ++k) {
        const char* kind = kKinds[k];
        size_t at = lead.size();
        size_t kind_len = std::strlen(kind);
        if (name.compare(at, kind_len, kind) != 0 || name.compare(at + kind_len, 1, "_") != 0) continue;
        at += kind_len + 1;
        size_t digits = 0;
        while (at + digits < name.size() && name[at + digits] >= '0' && name[at + digits] <= '9') ++digits;
        if (digits == 0 || digits > kSidDigitsMax) return -1;
        return name.compare(at + digits, std::string::npos, ".txt") == 0 ? k : -1;
    }
    return -1;
}

// A log of this server's that counts against the budget: a regular file of its user
// with one name. Anything else is no log of ours and is never removed.
bool counts_as_our_log(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// What holds a log's name, for the line that tells it.
const char* what_holds(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "a file that is gone again";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (st.st_uid != geteuid()) return "another user's file";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    return "an existing file";
}

}  // namespace

void SessionLogs::count(const Settings& settings, int kind, const std::string& path) {
    const int32_t limit = settings.trace_max_files;
    if (limit <= 0 || kind < 0 || kind >= kKinds) return;
    std::lock_guard<std::mutex> guard(count_mutex_);
    Budget& b = budgets_[kind];
    auto known = b.counted.find(path);
    if (known != b.counted.end()) {
        b.oldest_first.splice(b.oldest_first.end(), b.oldest_first, known->second);
        return;
    }
    b.counted[path] = b.oldest_first.insert(b.oldest_first.end(), path);
    while (b.oldest_first.size() > static_cast<size_t>(limit)) {
        // A log still being written goes too: its session keeps writing the unnamed file.
        unlink(b.oldest_first.front().c_str());
        b.counted.erase(b.oldest_first.front());
        b.oldest_first.pop_front();
    }
}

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

// The logs of each kind that trace_dir holds from earlier runs, newest kept up to the
// budget; only the budget's worth of each kind is ever held in memory, however full the
// folder.
void count_logs_found(SessionLogs& logs, const Settings& settings, const TracePlace& place) {
    const int32_t limit = settings.trace_max_files;
    if (limit <= 0) return;
    DIR* dir = opendir(place.folder.c_str());
    if (!dir) return;
    std::priority_queue<FoundLog, std::vector<FoundLog>, NewerFirst> kept[kKindCount];
    int removed = 0;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        int kind = log_kind_of(name, place.lead);
        if (kind < 0) continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !counts_as_our_log(st)) continue;
        kept[kind].push({st.st_mtim, name});
        if (kept[kind].size() <= static_cast<size_t>(limit)) continue;
        if (unlinkat(dirfd(dir), kept[kind].top().name.c_str(), 0) == 0) ++removed;
        kept[kind].pop();
    }
    closedir(dir);
    // Each queue gives the oldest first.
    for (int kind = 0; kind < kKindCount; ++kind)
        for (; !kept[kind].empty(); kept[kind].pop()) logs.count(settings, kind, place.head + kept[kind].top().name);
    if (removed > 0)
        console_print(0, "** trace_dir %s: the %d oldest session logs removed (trace_max_files %d)\n",
                      settings.trace_dir.c_str(), removed, static_cast<int>(limit));
}

void warn_when_others_may_write(const Settings& settings, const TracePlace& place) {
    struct stat st;
    if (stat(place.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0) return;
    console_print(0,
                  "** trace_dir %s: other users may write its folder %s (mode %04o, no sticky bit) and so remove "
                  "or replace session logs; give the folder to the server's user alone\n",
                  settings.trace_dir.c_str(), place.folder.c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace

void SessionLogs::start(const Settings& settings) {
    if (!settings.plix_log) return;
    std::call_once(started_, [this, &settings] {
        TracePlace place = trace_place(settings);
        warn_when_others_may_write(settings, place);
        count_logs_found(*this, settings, place);
    });
}

namespace {

constexpr const char* kLossNames[kSessionLogLossKinds] = {"not_created", "names_taken", "write_failed", "cut"};

}  // namespace

const char* session_log_loss_name(SessionLogLoss reason) {
    return kLossNames[static_cast<int>(reason)];
}

int SessionLog::open(ServerState& server, const char* kind, int sid, int64_t max_bytes, const char* limit_name) {
    const Settings& settings = server.settings;
    file_.reset();
    logs_ = &server.logs;
    max_bytes_ = max_bytes;
    written_ = 0;
    limit_name_ = limit_name;
    if (!settings.plix_log) return 0;
    server.logs.start(settings);
    char text[128];
    std::string first;
    const char* held_by = nullptr;
    int number = sid;
    for (int tries = 0; tries < kLogNameTries; ++tries) {
        char name[64];
        std::snprintf(name, sizeof name, "%s_%d.txt", kind, number);
        path_ = settings.trace_dir + name;
        // Always a new file: never through a link, never one that someone else made (in
        // a shared folder another user may have made it first), never a log of another
        // server writing to the same folder.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            if (tries == 0) {
                first = path_;
                held_by = what_holds(path_);
            }
            // No later session is given the number, so no later log tries that name again.
            if (tries + 1 < kLogNameTries) number = server.sessions.draw_number();
            continue;
        }
        if (fd < 0) {
            console_print(0, "** session log %s not created: %s\n", path_.c_str(),
                          strerror_r(errno, text, sizeof text));
            logs_->note_lost(SessionLogLoss::kNotCreated);
            return 0;
        }
        file_.reset(fdopen(fd, "w"));
        if (!file_) {
            console_print(0, "** session log %s not created: %s\n", path_.c_str(),
                          strerror_r(errno, text, sizeof text));
            ::close(fd);
            unlink(path_.c_str());
            logs_->note_lost(SessionLogLoss::kNotCreated);
            return 0;
        }
        if (held_by)
            console_print(0, "** session log %s is taken (%s): session %d logs to %s\n", first.c_str(), held_by, sid,
                          path_.c_str());
        server.logs.count(settings, kind_index(kind), path_);
        return number;
    }
    console_print(0, "** session log %s is taken (%s), and %d names after it: session %d runs without a log\n",
                  first.c_str(), held_by, kLogNameTries - 1, sid);
    logs_->note_lost(SessionLogLoss::kNamesTaken);
    return 0;
}

void SessionLog::write(const char* data, size_t len) {
    if (!file_) return;
    const bool cut = max_bytes_ > 0 && static_cast<int64_t>(len) > max_bytes_ - written_;
    const size_t take = cut ? static_cast<size_t>(max_bytes_ - written_) : len;
    bool ok = std::fwrite(data, 1, take, file_.get()) == take;
    if (ok && cut)
        ok = std::fprintf(file_.get(), "\r\n** log cut at %lld bytes (%s): nothing more of this session is written\r\n",
                          static_cast<long long>(max_bytes_), limit_name_) > 0;
    if (ok && std::fflush(file_.get()) == 0) {
        written_ += static_cast<int64_t>(take);
        if (!cut) return;
        console_print(0, "** session log %s cut at %lld bytes (%s): the session goes on without it\n", path_.c_str(),
                      static_cast<long long>(max_bytes_), limit_name_);
        logs_->note_lost(SessionLogLoss::kCut);
        file_.reset();
        return;
    }
    char text[128];
    console_print(0, "** session log %s cannot be written (%s): the session goes on without it\n", path_.c_str(),
                  strerror_r(errno, text, sizeof text));
    logs_->note_lost(SessionLogLoss::kWriteFailed);
    file_.reset();
}

SessionConnectLine::SessionConnectLine(std::string when, int fd) : now(std::move(when)) {
    local_endpoint(fd, &address, &port);
    peer_endpoint(fd, &client, &client_port);
}

namespace {

// The decimal text of v, in room.
std::string_view decimal(char (&room)[12], int v) {
    return std::string_view(room, static_cast<size_t>(std::to_chars(room, room + sizeof room, v).ptr - room));
}

// The pieces appended to one string sized for them all: every relay connection writes
// both lines, and a chain of operator+ would allocate at each step.
std::string joined(std::initializer_list<std::string_view> pieces) {
    size_t size = 0;
    for (std::string_view p : pieces) size += p.size();
    std::string line;
    line.reserve(size);
    for (std::string_view p : pieces) line.append(p.data(), p.size());
    return line;
}

}  // namespace

std::string SessionConnectLine::text(const std::string& who, const std::string& ids) const {
    char local[12], remote[12];
    return joined({"(", now, ") Client (", address, ":", decimal(local, port), ") ", who, "is connected (", ids,
                   ") from ", client, ":", decimal(remote, client_port)});
}

std::string session_end_text(const std::string& now, int sid, int count) {
    char sid_text[12], count_text[12];
    return joined({"(", now, ") End of session (sid=", decimal(sid_text, sid), "), ", decimal(count_text, count),
                   " secure elements has been powered off"});
}

}  // namespace brix
