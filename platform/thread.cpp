#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <memory>

namespace brix {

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
