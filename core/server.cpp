#include "core/server.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/console.h"
#include "core/session_log.h"
#include "platform/listener.h"

namespace brix {

std::atomic<int> g_server_running{1};
std::atomic<int> g_plix_running{1};
std::atomic<int> g_sorvane_running{1};
std::mutex g_sessions_lock;
std::atomic<int> g_open_sessions{0};
int g_session_counter = 0;

namespace {

std::atomic<int> g_exit_status{0};
std::atomic<int> g_listeners_expected{0};
std::atomic<int> g_listeners_ready{0};
void (*g_ready_hook)() = nullptr;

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

int session_counter_continue(const std::string& trace_dir) {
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
    g_session_counter = highest;
    return highest;
}

void server_expect_listeners(int count, void (*ready)()) {
    g_ready_hook = ready;
    g_listeners_ready = 0;
    g_listeners_expected = count;
    if (count == 0 && ready) ready();
}

void server_listener_ready() {
    if (++g_listeners_ready == g_listeners_expected.load() && g_ready_hook) g_ready_hook();
}

namespace {
std::atomic<bool> g_draining{false};
}  // namespace

void server_request_drain() {
    g_draining = true;
    listeners_wake_for_stop();
}

bool server_draining() {
    return g_draining.load();
}

void server_request_stop() {
    g_server_running = 0;
    listeners_wake_for_stop();
}

void server_request_stop_failed(int status) {
    g_exit_status = status;
    server_request_stop();
}

int server_exit_status() {
    return g_exit_status;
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
