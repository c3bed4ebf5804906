// Console output as session threads use it: many threads, each printing now and then.
#include "core/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_seen_lock;
std::vector<std::string> g_seen;

bool keep_text(int, const char* text, int len) {
    std::lock_guard<std::mutex> guard(g_seen_lock);
    g_seen.emplace_back(text, static_cast<size_t>(len));
    return true;
}

long resident_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

class Console : public testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        brix::console_set_sink(keep_text);
    }
    void TearDown() override { brix::console_set_sink(nullptr); }
};

// Long messages arrive whole up to the message room, and cut to it beyond.
TEST_F(Console, MessagesOfEveryLengthArriveWhole) {
    for (size_t len : {size_t{1}, size_t{511}, size_t{512}, size_t{4000}, brix::kConsoleMessageRoom - 1,
                       brix::kConsoleMessageRoom + 100}) {
        std::string text(len, 'x');
        text.back() = 'y';
        g_seen.clear();
        int n = brix::console_print(1, "%s", text.c_str());
        ASSERT_EQ(g_seen.size(), 1u) << len;
        size_t expected = len < brix::kConsoleMessageRoom ? len : brix::kConsoleMessageRoom - 1;
        EXPECT_EQ(static_cast<size_t>(n), expected) << len;
        EXPECT_EQ(g_seen[0], text.substr(0, expected)) << len;
    }
}

// A session thread that printed once and then sits idle keeps no message room: a
// thousand idle sessions must not hold a message room each.
TEST_F(Console, ThreadsThatPrintedKeepNoMessageRoom) {
#ifdef BRIX_SANITIZE
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine hide what the program keeps resident";
#endif
    const int kThreads = 64;
    std::atomic<int> printed{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    long before = resident_kb();
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            brix::console_print(2, "session %d opened\n", i);
            ++printed;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    while (printed < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    long during = resident_kb();
    release = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_seen.size(), static_cast<size_t>(kThreads));
    // A message room is 62.5 KB; a thread's own stack pages are a few KB.
    EXPECT_LT(during - before, kThreads * 24) << "KB resident for " << kThreads << " threads";
}

}  // namespace
