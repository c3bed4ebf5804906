#include "core/server.h"

#include <unistd.h>

#include <cstdio>

namespace brix {

std::atomic<int> g_server_running{1};
std::atomic<int> g_plix_running{1};
std::atomic<int> g_sorvane_running{1};
std::atomic<int> g_open_sessions{0};
int g_session_counter = 0;

namespace {
std::atomic<int> g_exit_status{0};
}  // namespace

void server_request_stop() {
    g_server_running = 0;
}

void server_request_stop_failed(int status) {
    g_exit_status = status;
    g_server_running = 0;
}

int server_exit_status() {
    return g_exit_status;
}

void server_exit_now(int status) {
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace brix
