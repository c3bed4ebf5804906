#include "core/console.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "core/locks.h"
#include "core/settings.h"

namespace brix {

namespace {
ConsoleSink g_sink = nullptr;
const SessionConsoleHooks* g_session_hooks = nullptr;
}  // namespace

void console_set_sink(ConsoleSink sink) {
    g_sink = sink;
}

void console_set_session_hooks(const SessionConsoleHooks* hooks) {
    g_session_hooks = hooks;
}

void console_session_open(int channel, const char* title) {
    if (g_session_hooks) g_session_hooks->open(channel, title);
}

void console_session_title(int channel, const char* title) {
    if (g_session_hooks) g_session_hooks->retitle(channel, title);
}

void console_session_end(int channel) {
    if (g_session_hooks) g_session_hooks->end(channel, g_settings.close_session_console != 0);
}

int console_print(int channel, const char* format, ...) {
    if (channel < 0) return 0;
    if (!g_sink) {
        if (channel == 0 && !g_settings.system_console) return 0;
        if (channel == 1 && !g_settings.system_console2) return 0;
    }
    // Most messages are one line and fit the small room on the stack; only a longer
    // one takes the full room, from the heap and for this message alone, so that a
    // session thread that printed once keeps no message room resident.
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n <= 0) return 0;
    const char* text = small;
    std::unique_ptr<char[]> big;
    if (static_cast<size_t>(n) >= sizeof small) {
        big.reset(new (std::nothrow) char[kConsoleMessageRoom]);
        if (!big) return 0;
        va_start(ap, format);
        n = std::vsnprintf(big.get(), kConsoleMessageRoom, format, ap);
        va_end(ap);
        if (n <= 0) return 0;
        if (static_cast<size_t>(n) >= kConsoleMessageRoom) n = static_cast<int>(kConsoleMessageRoom) - 1;
        text = big.get();
    }
    if (g_sink) {
        if (channel >= kConsoleChannels) return 0;
        LockGuard guard(channel);
        return g_sink(channel, text, n) ? n : 0;
    }
    LockGuard guard(kConsoleLock);
    std::fwrite(text, 1, static_cast<size_t>(n), stdout);
    std::fflush(stdout);
    return n;
}

}  // namespace brix
