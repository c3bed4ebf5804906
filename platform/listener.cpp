#include "platform/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/clock.h"

namespace brix {

namespace {

// The wake-ups that a stop writes to, each stored as its descriptor + 1 (0: free).
constexpr int kStopPlaces = 4;
std::atomic<int> g_stop_wakeups[kStopPlaces];
// Stops writing to the wake-ups now: a listener that closes waits for them, so that its
// descriptor, once reused, is never written to.
std::atomic<int> g_stops_waking{0};

void write_wakeup(int fd) {
    const uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

// Milliseconds left until deadline for poll; -1 when there is no deadline.
int left_ms(int64_t deadline) {
    if (deadline < 0) return -1;
    int64_t left = deadline - monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Listener::~Listener() {
    close();
}

void Listener::close() {
    if (stop_place_ >= 0) {
        g_stop_wakeups[stop_place_].store(0);
        while (g_stops_waking.load() != 0) sched_yield();
        stop_place_ = -1;
    }
    socket_.reset();
    wake_.reset();
}

bool Listener::open(UniqueFd socket) {
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return false;
    fcntl(socket.get(), F_SETFL, fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
    socket_ = std::move(socket);
    return true;
}

void Listener::wake() {
    write_wakeup(wake_.get());
}

void Listener::wake_on_stop() {
    for (int i = 0; i < kStopPlaces && stop_place_ < 0; ++i) {
        int free_place = 0;
        if (g_stop_wakeups[i].compare_exchange_strong(free_place, wake_.get() + 1)) stop_place_ = i;
    }
}

Listener::Event Listener::accept(int timeout_ms, int* client, NetAddress* peer, const PauseHook& on_pause, int* error) {
    const int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
        int ready = poll(fds, 2, left_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            *error = errno;
            return Event::kFailed;
        }
        if (fds[0].revents != 0) return Event::kWoken;
        if (ready == 0) return Event::kTimedOut;
        peer->length = sizeof peer->storage;
        const int fd = accept4(socket_.get(), peer->get(), &peer->length, SOCK_CLOEXEC);
        if (fd >= 0) {
            *client = fd;
            return Event::kConnection;
        }
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
        if (!accept_error_is_transient(err)) {
            *error = err;
            return Event::kFailed;
        }
        const bool first = !told_;
        told_ = true;
        if (!on_pause(err, first)) {
            *error = err;
            return Event::kFailed;
        }
        pollfd woken{wake_.get(), POLLIN, 0};
        if (poll(&woken, 1, kAcceptRetryMs) > 0) return Event::kWoken;
    }
}

void listeners_wake_for_stop() {
    const int saved = errno;
    ++g_stops_waking;
    for (auto& place : g_stop_wakeups) {
        const int fd = place.load() - 1;
        if (fd >= 0) write_wakeup(fd);
    }
    --g_stops_waking;
    errno = saved;
}

}  // namespace brix
