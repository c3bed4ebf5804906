#include "platform/thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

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

size_t stack_size() {
    size_t size = kThreadStackSize;
#ifdef BRIX_SANITIZE
    // The sanitizers keep redzones and shadow frames on the stack.
    size *= 16;
#endif
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) size = (size + page - 1) / page * page;
    return size;
}

void* trampoline(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    fn.reset();
    // The C library keeps the stacks of ended threads for new ones, with the pages
    // the thread touched still resident: a burst of sessions would leave its deepest
    // stack pages behind.
    release_unused_stack();
    return nullptr;
}

}  // namespace

bool start_thread(std::function<void()> fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stack_size());
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* heap_fn = new std::function<void()>(std::move(fn));
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, trampoline, heap_fn);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heap_fn;
        return false;
    }
    return true;
}

}  // namespace brix
