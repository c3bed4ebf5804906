// Session threads as the servers start them: a burst of sessions must not leave the
// deep stack pages of its ended threads resident.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/thread.h"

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

}  // namespace
