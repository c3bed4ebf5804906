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

namespace {

size_t page_size() {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// Stack kept below the frame of a call that gives the rest back: room for the frames
// of the system call that drops the pages and of the wait the caller goes on to (a
// poll and its wrapper take a few hundred bytes). A whole page would keep one page
// more resident in every waiting thread.
constexpr uintptr_t kStackMargin = 1024;

}  // namespace

// Drops the pages below this call's frame, but for kStackMargin.
__attribute__((noinline)) void release_unused_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* base = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0) return;
    volatile char here = 0;
    auto low = reinterpret_cast<uintptr_t>(base);
    auto sp = reinterpret_cast<uintptr_t>(&here);
    // A local outside the stack block (a sanitizer's fake stack) tells nothing.
    const uintptr_t page = page_size();
    if (sp < low + page || sp >= low + size) return;
    uintptr_t end = (sp - kStackMargin) & ~(page - 1);
    if (end > low) madvise(base, end - low, MADV_DONTNEED);
}

namespace {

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
// library keeps the stacks of ended threads for new ones for good, each with the pages
// at its top (its thread record and the thread-local data) resident, so that a burst
// of sessions would leave memory behind. Here an ended thread is joined by the next
// thread start or by the reaper within a second; a few of the stacks wait warm for
// the next threads, and once the server has been quiet for a second every stack that
// waits is unmapped.
struct Stack {
    pthread_t thread;
    void* mapping;
    size_t length;
};

// Stacks kept warm for the next threads: enough for a steady stream of sessions.
constexpr size_t kSpareStacks = 8;

// Never destroyed: the reaper and the sessions' threads go on while exit() runs the
// destructors of static objects.
std::mutex& g_stacks_lock = *new std::mutex;
std::vector<Stack>& g_ended = *new std::vector<Stack>;  // threads whose function has returned
std::vector<Stack>& g_spare = *new std::vector<Stack>;  // joined: stacks free for the next thread
bool g_reaper_started = false;
int g_live = 0;  // threads started and not yet ended
// Thread starts and ends so far.
uint64_t g_thread_events = 0;

void reap_ended() {
    std::vector<Stack> ended;
    {
        std::lock_guard<std::mutex> guard(g_stacks_lock);
        ended.swap(g_ended);
    }
    for (Stack& s : ended) {
        // The thread has returned from its function; the join waits out its last steps
        // in the C library, after which nothing runs on the stack.
        pthread_join(s.thread, nullptr);
        std::lock_guard<std::mutex> guard(g_stacks_lock);
        if (g_spare.size() < kSpareStacks) {
            g_spare.push_back(s);
            continue;
        }
        munmap(s.mapping, s.length);
    }
}

void unmap_spare() {
    std::vector<Stack> spare;
    {
        std::lock_guard<std::mutex> guard(g_stacks_lock);
        spare.swap(g_spare);
    }
    for (const Stack& s : spare) munmap(s.mapping, s.length);
}

struct Start {
    std::function<void()> fn;
    Stack stack;
};

void* trampoline(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    start->fn();
    Stack stack = start->stack;
    stack.thread = pthread_self();
    start.reset();
    std::lock_guard<std::mutex> guard(g_stacks_lock);
    g_ended.push_back(stack);
    ++g_thread_events;
    --g_live;
    return nullptr;
}

// Once a second: joins ended threads, and after a second with no thread started or
// ended, unmaps the spare stacks and hands the heap's free pages back to the system.
// A server that served a burst of sessions and went quiet then comes back to its size
// before the burst; a steady stream of sessions never pays for it.
void* reaper(void*) {
    uint64_t seen = 0, released = 0;
    for (;;) {
        sleep(1);
        reap_ended();
        uint64_t now;
        {
            std::lock_guard<std::mutex> guard(g_stacks_lock);
            now = g_thread_events;
        }
        if (now == seen && now != released) {
            unmap_spare();
            malloc_trim(0);
            released = now;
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

// A spare stack, or a new mapping with a guard page at its low end: a stack that
// overflows runs into the guard instead of another thread's memory.
bool take_stack(Stack* out) {
    {
        std::lock_guard<std::mutex> guard(g_stacks_lock);
        if (!g_spare.empty()) {
            *out = g_spare.back();
            g_spare.pop_back();
            return true;
        }
    }
    size_t length = page_size() + stack_size();
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    if (mprotect(mapping, page_size(), PROT_NONE) != 0) {
        munmap(mapping, length);
        return false;
    }
    *out = Stack{pthread_t{}, mapping, length};
    return true;
}

}  // namespace

bool start_thread(std::function<void()> fn) {
    reap_ended();
    start_reaper_once();
    Stack stack;
    if (!take_stack(&stack)) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        munmap(stack.mapping, stack.length);
        return false;
    }
    size_t guard = page_size();
    pthread_attr_setstack(&attr, static_cast<char*>(stack.mapping) + guard, stack.length - guard);
    auto* start = new Start{std::move(fn), stack};
    {
        // Counted before it runs: a thread that ends at once finds itself counted.
        std::lock_guard<std::mutex> lock(g_stacks_lock);
        ++g_thread_events;
        ++g_live;
    }
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        munmap(stack.mapping, stack.length);
        std::lock_guard<std::mutex> lock(g_stacks_lock);
        --g_live;
        return false;
    }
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
