#include "core/server.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/console.h"
#include "core/session_limits.h"
#include "core/session_log.h"
#include "platform/listener.h"

namespace brix {

namespace {

std::atomic<ServerRun*> g_signalled_run{nullptr};

// The number n of "<prefix><n>.txt" for a plain decimal n, or -1.
int log_number(const char* name, const std::string& prefix) {
    // More digits than a session counter reaches in practice: not one of ours.
    constexpr size_t kMaxDigits = 9;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return -1;
    const char* p = name + prefix.size();
    size_t digits = 0;
    int n = 0;
    for (; p[digits] >= '0' && p[digits] <= '9'; ++digits) {
        if (digits == kMaxDigits) return -1;
        n = n * 10 + (p[digits] - '0');
    }
    return digits > 0 && std::strcmp(p + digits, ".txt") == 0 ? n : -1;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

int session_counter_continue(SessionCounts& counts, const std::string& trace_dir) {
    // trace_dir is a prefix like every path of the settings: a folder ("logs/") or a
    // folder and the start of a name ("logs/run_").
    size_t slash = trace_dir.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : trace_dir.substr(0, slash + 1);
    const std::string stem = slash == std::string::npos ? trace_dir : trace_dir.substr(slash + 1);
    int highest = 0;
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    for (dirent* e; d && (e = readdir(d.get())) != nullptr;) {
        // A link or another user's file planted under a log's name numbers nothing.
        if (!session_log_is_ours(dirfd(d.get()), e->d_name)) continue;
        for (const char* service : {"plix_log_", "sorvane_log_"}) {
            int n = log_number(e->d_name, stem + service);
            if (n > highest) highest = n;
        }
    }
    counts.continue_from(highest);
    return highest;
}

void ServerRun::expect_listeners(int count, void (*ready)()) {
    ready_hook_ = ready;
    listeners_ready_ = 0;
    listeners_expected_ = count;
    if (count == 0 && ready) ready();
}

void ServerRun::listener_ready() {
    void (*ready)() = ready_hook_.load();
    if (++listeners_ready_ == listeners_expected_.load() && ready) ready();
}

void ServerRun::request_drain() {
    draining_ = true;
    listeners_wake_for_stop();
}

void ServerRun::request_stop() {
    running_ = 0;
    listeners_wake_for_stop();
}

void ServerRun::request_stop_failed(int status) {
    exit_status_ = status;
    request_stop();
}

void server_stop_on_signals(ServerRun* run) {
    g_signalled_run = run;
}

void server_stop_signalled() {
    if (ServerRun* run = g_signalled_run.load()) run->request_stop();
}

void server_exit_now(int status) {
    console_flush();
    // Standard output only when nobody holds it: the console's writer may be in a write
    // that never ends (a pipe nobody reads).
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    std::fflush(stderr);
    _exit(status);
}

}  // namespace brix
