// Session threads as the servers start them: a burst of sessions must not leave the
// deep stack pages of its ended threads resident. And the listener their accept loops
// wait on: woken from any thread, and pausing on a shortage of descriptors.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/listener.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "tests/support/net.h"

namespace {

// Resident KB of the mapping that holds address, or -1 when none does.
long resident_kb_of_mapping(uintptr_t address) {
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        unsigned long from, to;
        char dash;
        if (std::sscanf(line.c_str(), "%lx%c%lx", &from, &dash, &to) == 3 && dash == '-') {
            inside = address >= from && address < to;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

__attribute__((noinline)) void touch_stack(size_t bytes) {
    volatile char deep[80 * 1024];
    for (size_t i = 0; i < bytes && i < sizeof deep; i += 1024) deep[i] = 1;
}

// Runs a thread that goes deep into its stack and waits for its end. Returns the
// length of its stack, or 0 when it did not start.
size_t run_deep_thread() {
    std::atomic<size_t> length{0};
    std::atomic<bool> done{false};
    bool started = brix::start_thread([&] {
        pthread_attr_t attr;
        void* base = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &base, &size);
            pthread_attr_destroy(&attr);
        }
        // What a TLS handshake does to a session stack.
        touch_stack(80 * 1024);
        length = size;
        done = true;
    });
    if (!started) return 0;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return length;
}

// Writable mappings of exactly this length: the stacks of our threads.
int mappings_of_length(size_t length) {
    std::ifstream in("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        unsigned long from, to;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && perms[1] == 'w' && to - from == length)
            ++count;
    }
    return count;
}

// Ended threads leave nothing behind: the next thread start unmaps their stacks, and
// without one the last stacks go within a few seconds, so that a burst of sessions
// gives all its stacks back.
// The time of the log lines, as strftime writes "%d/%m/%Y %H:%M:%S" for the same
// second (read before and after: the second may turn in between).
TEST(LogTime, IsStrftimesText) {
    auto strftime_now = [] {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        char buf[64];
        strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm);
        return std::string(buf);
    };
    const std::string before = strftime_now();
    const std::string text = brix::log_time_text();
    const std::string after = strftime_now();
    EXPECT_TRUE(text == before || text == after) << text << " between " << before << " and " << after;
    EXPECT_EQ(text.size(), 19u);
}

TEST(SessionThreads, EndedThreadsGiveTheirStacksBack) {
    size_t length = 0;
    for (int i = 0; i < 20; ++i) {
        length = run_deep_thread();
        ASSERT_NE(length, 0u);
    }
    EXPECT_LE(mappings_of_length(length), 2) << "stacks of ended threads are still mapped";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (mappings_of_length(length) > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(mappings_of_length(length), 0) << "the last stacks are still mapped";
}

// A session that waits for its next script gives the pages back while it lives on.
TEST(SessionThreads, AWaitingThreadGivesBackItsDeepPages) {
    long kb = -1, top_kb = 0;
    std::atomic<bool> done{false};
    ASSERT_TRUE(brix::start_thread([&] {
        pthread_attr_t attr;
        void* base = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &base, &size);
            pthread_attr_destroy(&attr);
        }
        volatile char local = 0;
        auto here = reinterpret_cast<uintptr_t>(&local);
        touch_stack(80 * 1024);
        brix::release_unused_stack();
        kb = resident_kb_of_mapping(here);
        top_kb = static_cast<long>(reinterpret_cast<uintptr_t>(base) + size - here) / 1024;
        done = true;
    }));
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    long page = sysconf(_SC_PAGESIZE);
    ASSERT_GE(kb, 0);
    EXPECT_LE(kb, top_kb + 3 * page / 1024) << "KB resident of a waiting thread's stack";
}

// A listener on a port of the loopback chosen by the system; *where is its "host:port".
void open_loopback_listener(brix::Listener* listener, std::string* where) {
    int port = 0;
    brix::UniqueFd socket(brix::test::listen_loopback(16, &port));
    ASSERT_TRUE(socket.valid());
    *where = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(listener->open(std::move(socket)));
}

const brix::Listener::PauseHook kNoPause = [](int, bool) { return false; };

// A connection comes with its client's address; without one the wait ends at its time
// limit, and a wake-up from another thread ends a wait without limit at once and every
// wait after it.
TEST(Listener, AcceptsTimesOutAndStaysWokenOnceWoken) {
    brix::Listener listener;
    std::string where;
    ASSERT_NO_FATAL_FAILURE(open_loopback_listener(&listener, &where));
    int client = -1, error = 0;
    brix::NetAddress peer;

    int64_t start = brix::monotonic_ms();
    EXPECT_EQ(listener.accept(50, &client, &peer, kNoPause, &error), brix::Listener::Event::kTimedOut);
    EXPECT_GE(brix::monotonic_ms() - start, 45);

    brix::UniqueFd out = brix::connect_tcp(where);
    ASSERT_TRUE(out.valid());
    ASSERT_EQ(listener.accept(2000, &client, &peer, kNoPause, &error), brix::Listener::Event::kConnection);
    brix::UniqueFd in(client);
    EXPECT_EQ(brix::address_text(peer.get()), "127.0.0.1");
    std::string own;
    int own_port = 0;
    brix::local_endpoint(out.get(), &own, &own_port);
    EXPECT_EQ(static_cast<int>(peer.port()), own_port);

    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        listener.wake();
    });
    start = brix::monotonic_ms();
    EXPECT_EQ(listener.accept(-1, &client, &peer, kNoPause, &error), brix::Listener::Event::kWoken);
    EXPECT_LT(brix::monotonic_ms() - start, 1000);
    waker.join();
    // Woken for good, even with a connection waiting.
    brix::UniqueFd second = brix::connect_tcp(where);
    EXPECT_EQ(listener.accept(-1, &client, &peer, kNoPause, &error), brix::Listener::Event::kWoken);
}

// A stop wakes the listeners that asked for it, and those only; one closed is no
// longer written to.
TEST(Listener, StopWakesOnlyTheListenersThatAskedForIt) {
    brix::Listener asked, other;
    std::string where;
    ASSERT_NO_FATAL_FAILURE(open_loopback_listener(&asked, &where));
    ASSERT_NO_FATAL_FAILURE(open_loopback_listener(&other, &where));
    asked.wake_on_stop();
    int client = -1, error = 0;
    brix::NetAddress peer;
    brix::listeners_wake_for_stop();
    EXPECT_EQ(asked.accept(1000, &client, &peer, kNoPause, &error), brix::Listener::Event::kWoken);
    EXPECT_EQ(other.accept(20, &client, &peer, kNoPause, &error), brix::Listener::Event::kTimedOut);

    asked.close();
    // The descriptor the closed listener's wake-up had may be anyone's now.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    brix::listeners_wake_for_stop();
    pollfd p{fds[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a closed listener's old descriptor was written to";
    close(fds[0]);
    close(fds[1]);
}

// Out of descriptors, a waiting connection cannot be taken: the listener pauses and
// tries again, telling the first pause as such, until the hook gives up; once
// descriptors are back the connection is taken.
TEST(Listener, PausesOnAShortageAndTellsItsFirstPause) {
    brix::Listener listener;
    std::string where;
    ASSERT_NO_FATAL_FAILURE(open_loopback_listener(&listener, &where));
    brix::UniqueFd out = brix::connect_tcp(where);
    ASSERT_TRUE(out.valid());

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor as the limit: no new one can be made.
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    std::vector<std::pair<int, bool>> pauses;
    auto hook = [&](int err, bool first) {
        pauses.emplace_back(err, first);
        return pauses.size() < 3;
    };
    int client = -1, error = 0;
    brix::NetAddress peer;
    const int64_t start = brix::monotonic_ms();
    const brix::Listener::Event event = listener.accept(5000, &client, &peer, hook, &error);
    const int64_t took = brix::monotonic_ms() - start;
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(event, brix::Listener::Event::kFailed);
    EXPECT_EQ(error, EMFILE);
    ASSERT_EQ(pauses.size(), 3u);
    EXPECT_EQ(pauses[0], std::make_pair(EMFILE, true));
    EXPECT_EQ(pauses[1], std::make_pair(EMFILE, false));
    EXPECT_EQ(pauses[2], std::make_pair(EMFILE, false));
    EXPECT_GE(took, 2 * brix::kAcceptRetryMs - 10) << "the listener did not pause between its tries";

    // A new round tells its first pause again; here the connection is taken at once.
    listener.tell_next_pause();
    pauses.clear();
    ASSERT_EQ(listener.accept(2000, &client, &peer, hook, &error), brix::Listener::Event::kConnection);
    close(client);
    EXPECT_TRUE(pauses.empty());
}

}  // namespace
