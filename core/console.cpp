#include "core/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "core/settings.h"

namespace brix {

namespace {
ConsoleSink g_sink = nullptr;
const SessionConsoleHooks* g_session_hooks = nullptr;

// Whether standard output is systemd's journal: JOURNAL_STREAM names its device and
// inode, so that a redirected output is not taken for it.
bool stdout_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

// The journal's priority of a console line (sd-daemon's prefixes): the "** " lines are
// problems, those that say something failed errors; the slots' own channels carry the
// reader trace.
char line_priority(int channel, const char* line, size_t len) {
    if (len >= 3 && std::memcmp(line, "** ", 3) == 0) {
        static const char* const kFailures[] = {"rror", "Unable", "cannot", "refused", "failed", "not good"};
        const std::string text(line, len);
        for (const char* word : kFailures)
            if (text.find(word) != std::string::npos) return '3';
        return '4';
    }
    return channel >= 2 && channel < 202 ? '7' : '6';
}

// The text of a message as standard output gets it: with the journal, every line of it
// carries its own priority.
std::string console_line_text(bool journal, int channel, int priority, const char* text, size_t len) {
    if (!journal) return std::string(text, len);
    // Every line of the message carries its own priority.
    std::string out;
    for (size_t at = 0; at < len;) {
        const char* nl = static_cast<const char*>(std::memchr(text + at, '\n', len - at));
        const size_t end = nl ? static_cast<size_t>(nl - text) + 1 : len;
        out += '<';
        out += priority >= 0 ? static_cast<char>('0' + priority) : line_priority(channel, text + at, end - at);
        out += '>';
        out.append(text + at, end - at);
        at = end;
    }
    return out;
}

// Sessions never wait on standard output (a journal under pressure, a terminal paused
// with Ctrl-S, a full pipe): their lines go to a bounded queue that one thread writes
// out, and what does not fit is dropped and counted.
class ConsoleWriter {
public:
    static constexpr size_t kMaxBytes = 4 << 20;

    ConsoleWriter() : journal_(stdout_is_journal()) {
        std::thread([this] { run(); }).detach();
    }

    void push(int channel, int priority, const char* text, size_t len, bool raw = false) {
        std::string out = console_line_text(journal_ && !raw, channel, priority, text, len);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (queued_ + out.size() > kMaxBytes) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            queued_ += out.size();
            queue_.push_back(std::move(out));
        }
        wake_.notify_one();
    }

    // Waits until what was queued before is written, at most timeout_ms.
    void flush(int timeout_ms) {
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return queue_.empty() && !writing_; });
    }

    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void run() {
        std::deque<std::string> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(lock_);
                writing_ = false;
                if (queue_.empty()) idle_.notify_all();
                wake_.wait(guard, [this] { return !queue_.empty(); });
                batch.swap(queue_);
                queued_ = 0;
                writing_ = true;
            }
            for (const std::string& line : batch) std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            batch.clear();
        }
    }

    const bool journal_;
    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::deque<std::string> queue_;
    size_t queued_ = 0;
    bool writing_ = false;
    std::atomic<uint64_t> dropped_{0};
};

// Made on first use and never destroyed: its thread outlives static destruction.
ConsoleWriter& console_writer() {
    static ConsoleWriter* writer = [] {
        auto* w = new ConsoleWriter();
        std::atexit([] { console_flush(); });
        return w;
    }();
    return *writer;
}

// Serialises the writes of write_now to standard output.
std::mutex g_console_lock;
// One per channel: a sink hears one message of a channel at a time.
std::mutex g_channel_locks[kConsoleChannels];

std::atomic<bool> g_writer_started{false};
// Until a server starts the writer, messages are written by their caller, in order
// with whatever else the program prints (tools and tests read them at once).
std::atomic<bool> g_queued{false};

// Written by the caller: the program has not started the writer.
void write_now(int channel, int priority, const char* text, size_t len, bool raw) {
    static const bool journal = stdout_is_journal();
    const std::string out = console_line_text(journal && !raw, channel, priority, text, len);
    std::lock_guard<std::mutex> guard(g_console_lock);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}
}  // namespace

void console_start_writer() {
    console_writer();
    g_writer_started.store(true);
    g_queued.store(true);
}

void console_flush() {
    if (g_writer_started.load()) console_writer().flush(2000);
}

void console_write_raw(const char* bytes, size_t len, bool line) {
    if (!g_queued.load()) return write_now(0, line ? 6 : -1, bytes, len, !line);
    console_writer().push(0, line ? 6 : -1, bytes, len, !line);
}

uint64_t console_lines_dropped() {
    return g_writer_started.load() ? console_writer().dropped() : 0;
}

void console_set_sink(ConsoleSink sink) {
    g_sink = sink;
}

namespace {
// What config.txt says of the consoles, as the start-up read it: set once before the
// first session, read by every thread that prints.
std::atomic<bool> g_system_console{true};
std::atomic<bool> g_system_console2{true};
std::atomic<bool> g_close_session_console{true};
}  // namespace

void console_configure(const Settings& settings) {
    g_system_console.store(settings.system_console, std::memory_order_relaxed);
    g_system_console2.store(settings.system_console2, std::memory_order_relaxed);
    g_close_session_console.store(settings.close_session_console, std::memory_order_relaxed);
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
    if (g_session_hooks) g_session_hooks->end(channel, g_close_session_console.load(std::memory_order_relaxed));
}

namespace {

int console_vprint(int priority, int channel, const char* format, va_list args) {
    if (channel < 0) return 0;
    if (!g_sink) {
        if (channel == 0 && !g_system_console.load(std::memory_order_relaxed)) return 0;
        if (channel == 1 && !g_system_console2.load(std::memory_order_relaxed)) return 0;
    }
    // Most messages are one line and fit the small room on the stack; only a longer
    // one takes the full room, from the heap and for this message alone, so that a
    // session thread that printed once keeps no message room resident.
    char small[512];
    va_list ap;
    va_copy(ap, args);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n <= 0) return 0;
    const char* text = small;
    std::unique_ptr<char[]> big;
    if (static_cast<size_t>(n) >= sizeof small) {
        big.reset(new (std::nothrow) char[kConsoleMessageRoom]);
        if (!big) return 0;
        va_copy(ap, args);
        n = std::vsnprintf(big.get(), kConsoleMessageRoom, format, ap);
        va_end(ap);
        if (n <= 0) return 0;
        if (static_cast<size_t>(n) >= kConsoleMessageRoom) n = static_cast<int>(kConsoleMessageRoom) - 1;
        text = big.get();
    }
    if (g_sink) {
        if (channel >= kConsoleChannels) return 0;
        std::lock_guard<std::mutex> guard(g_channel_locks[channel]);
        return g_sink(channel, text, n) ? n : 0;
    }
    if (!g_queued.load()) {
        write_now(channel, priority, text, static_cast<size_t>(n), false);
        return n;
    }
    console_writer().push(channel, priority, text, static_cast<size_t>(n));
    return n;
}

}  // namespace

int console_print(int channel, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = console_vprint(-1, channel, format, ap);
    va_end(ap);
    return n;
}

int console_print_priority(int priority, int channel, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = console_vprint(priority < 0 || priority > 7 ? -1 : priority, channel, format, ap);
    va_end(ap);
    return n;
}

}  // namespace brix
