#include "platform/thread.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace brix {

// Drops the pages below this call's frame, with a margin for the frames of the
// system call that drops them.
__attribute__((noinline)) void release_unused_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* base = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    long page = sysconf(_SC_PAGESIZE);
    if (rc != 0 || page <= 0) return;
    volatile char here = 0;
    auto low = reinterpret_cast<uintptr_t>(base);
    auto sp = reinterpret_cast<uintptr_t>(&here);
    // A local outside the stack block (a sanitizer's fake stack) tells nothing.
    const uintptr_t margin = static_cast<uintptr_t>(page);
    if (sp < low + margin || sp >= low + size) return;
    uintptr_t end = (sp - margin) & ~(static_cast<uintptr_t>(page) - 1);
    if (end > low) madvise(base, end - low, MADV_DONTNEED);
}

namespace {

size_t page_size() {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

size_t stack_size() {
    size_t size = kThreadStackSize;
#ifdef BRIX_SANITIZE
    // The sanitizers keep redzones and shadow frames on the stack.
    size *= 16;
#endif
    size_t page = page_size();
    return (size + page - 1) / page * page;
}

// The threads' stacks are the program's own mappings, not the C library's: the C
// library keeps the stacks of ended threads for new ones, with the pages at their
// top (its thread record and the thread-local data) still resident, so that a burst
// of sessions would leave memory behind for good. An ended thread is joined and its
// stack unmapped by the next thread start, or by the reaper within a second.
struct Stack {
    pthread_t thread;
    void* mapping;
    size_t length;
};

std::mutex g_stacks_lock;
std::vector<Stack> g_ended;  // threads whose function has returned
bool g_reaper_started = false;
int g_live = 0;  // threads started and not yet ended
// Thread starts and ends so far, and their number when the heap was last trimmed.
uint64_t g_thread_events = 0;

void reap_ended() {
    std::vector<Stack> ended;
    {
        std::lock_guard<std::mutex> guard(g_stacks_lock);
        ended.swap(g_ended);
    }
    for (const Stack& s : ended) {
        // The thread has returned from its function; the join waits out its last steps
        // in the C library, after which nothing runs on the stack.
        pthread_join(s.thread, nullptr);
        munmap(s.mapping, s.length);
    }
}

struct Start {
    std::function<void()> fn;
    Stack stack;
};

void* trampoline(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    start->fn();
    start->fn = nullptr;
    Stack stack = start->stack;
    stack.thread = pthread_self();
    start.reset();
    std::lock_guard<std::mutex> guard(g_stacks_lock);
    g_ended.push_back(stack);
    ++g_thread_events;
    --g_live;
    return nullptr;
}

// Once a second: unmaps the stacks of ended threads, and after a second with no
// thread started or ended since some ended, hands the heap's free pages back to the
// system. A server that served a burst of sessions and went quiet then comes back to
// its size before the burst; a steady stream of sessions never pays for the trim.
void* reaper(void*) {
    uint64_t seen = 0, trimmed = 0;
    for (;;) {
        sleep(1);
        reap_ended();
        uint64_t now;
        {
            std::lock_guard<std::mutex> guard(g_stacks_lock);
            now = g_thread_events;
        }
        if (now == seen && now != trimmed) {
            malloc_trim(0);
            trimmed = now;
        }
        seen = now;
    }
    return nullptr;
}

void start_reaper_once() {
    std::lock_guard<std::mutex> guard(g_stacks_lock);
    if (g_reaper_started) return;
    pthread_t tid;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    g_reaper_started = pthread_create(&tid, &attr, reaper, nullptr) == 0;
    pthread_attr_destroy(&attr);
}

}  // namespace

bool start_thread(std::function<void()> fn) {
    reap_ended();
    start_reaper_once();
    size_t guard = page_size(), size = stack_size();
    size_t length = guard + size;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    // A stack that overflows runs into this page instead of another thread's memory.
    if (mprotect(mapping, guard, PROT_NONE) != 0) {
        munmap(mapping, length);
        return false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        munmap(mapping, length);
        return false;
    }
    pthread_attr_setstack(&attr, static_cast<char*>(mapping) + guard, size);
    auto* start = new Start{std::move(fn), Stack{pthread_t{}, mapping, length}};
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        munmap(mapping, length);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_stacks_lock);
    ++g_thread_events;
    ++g_live;
    return true;
}

void wind_down_threads(int wait_ms) {
    for (int waited = 0;; waited += 10) {
        {
            std::lock_guard<std::mutex> guard(g_stacks_lock);
            if (g_live == 0) break;
        }
        if (waited >= wait_ms) break;
        usleep(10000);
    }
    reap_ended();
}

}  // namespace brix
