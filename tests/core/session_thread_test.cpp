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

TEST(SessionThreads, AnEndedThreadKeepsOnlyItsTopPagesResident) {
    std::atomic<uintptr_t> top_local{0}, stack_end{0};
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
        top_local = reinterpret_cast<uintptr_t>(&local);
        stack_end = reinterpret_cast<uintptr_t>(base) + size;
        // What a TLS handshake does to a session stack.
        touch_stack(80 * 1024);
        done = true;
    }));
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The thread ends just after; the C library keeps its stack for the next thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long kb = resident_kb_of_mapping(top_local - 1);
    if (kb < 0) GTEST_SKIP() << "the stack was unmapped: nothing stays resident";
    long page = sysconf(_SC_PAGESIZE);
    // Above the thread's first frame: the thread's own data and the frames that start it.
    long top_kb = static_cast<long>(stack_end - top_local) / 1024;
    EXPECT_LE(kb, top_kb + 3 * page / 1024) << "KB resident of an ended thread's stack";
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
