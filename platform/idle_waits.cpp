#include "platform/idle_waits.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"

namespace brix {

namespace {

// The ticket of the wake-up descriptor; waiters' tickets start at 1.
constexpr uint64_t kWakeTicket = 0;
constexpr int kEventsPerWait = 64;

}  // namespace

IdleWaits::~IdleWaits() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = write(wake_fd_, &one, sizeof one);
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
    entries_.clear();
    if (epoll_ >= 0) close(epoll_);
    if (wake_fd_ >= 0) close(wake_fd_);
}

bool IdleWaits::start_locked() {
    if (thread_.joinable()) return true;
    if (epoll_ < 0) epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (wake_fd_ < 0) wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_fd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTicket;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0 && errno != EEXIST) return false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool IdleWaits::start() {
    std::lock_guard<std::mutex> guard(lock_);
    return !stop_ && start_locked();
}

std::unique_ptr<IdleWaits::Waiter> IdleWaits::park(int fd, int64_t deadline_ms, std::unique_ptr<Waiter> waiter) {
    std::lock_guard<std::mutex> guard(lock_);
    // One that no longer waits (the server stops) is not taken: resume_all may have
    // run already.
    if (stop_ || !waiter->still_waiting() || !start_locked()) return waiter;
    const uint64_t ticket = next_ticket_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = ticket;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return waiter;
    entries_.emplace(ticket, Entry{fd, deadline_ms, std::move(waiter), true});
    return nullptr;
}

IdleWaits::Entries::iterator IdleWaits::take_locked(Entries::iterator it, std::vector<Entry>* due) {
    if (it->second.watched) epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    due->push_back(std::move(it->second));
    return entries_.erase(it);
}

void IdleWaits::resume_all() {
    std::vector<Entry> due;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end();) it = take_locked(it, &due);
    }
    const int64_t now = monotonic_ms();
    for (Entry& e : due) wake(std::move(e), now);
}

size_t IdleWaits::parked() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

void IdleWaits::run() {
    epoll_event events[kEventsPerWait];
    int64_t next_look = 0;
    for (;;) {
        int n = epoll_wait(epoll_, events, kEventsPerWait, kTickMs);
        if (n < 0) n = 0;
        const int64_t now = monotonic_ms();
        std::vector<Entry> due;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_) return;
            for (int i = 0; i < n; ++i) {
                const uint64_t ticket = events[i].data.u64;
                if (ticket == kWakeTicket) {
                    uint64_t count;
                    ssize_t ignored = read(wake_fd_, &count, sizeof count);
                    (void)ignored;
                    continue;
                }
                auto it = entries_.find(ticket);
                if (it != entries_.end()) take_locked(it, &due);
            }
            // Deadlines and stops are looked at once a tick, not at every wake-up: a
            // wake-up costs the same however many sessions wait.
            if (now >= next_look) {
                next_look = now + kTickMs;
                for (auto it = entries_.begin(); it != entries_.end();) {
                    const Entry& e = it->second;
                    if (!e.watched || now >= e.deadline || !e.waiter->still_waiting())
                        it = take_locked(it, &due);
                    else
                        ++it;
                }
            }
        }
        for (Entry& e : due) wake(std::move(e), now);
    }
}

void IdleWaits::wake(Entry entry, int64_t now) {
    Waiter* raw = entry.waiter.release();
    if (start_thread([raw] { raw->resume(std::unique_ptr<Waiter>(raw)); })) return;
    std::unique_ptr<Waiter> waiter(raw);
    if (now < entry.deadline && waiter->still_waiting()) {
        // No thread to be had now: tried again at the next tick, with its socket left
        // unwatched so that a client that has spoken does not wake this loop meanwhile.
        std::lock_guard<std::mutex> guard(lock_);
        if (!stop_) {
            entries_.emplace(next_ticket_++, Entry{entry.fd, entry.deadline, std::move(waiter), false});
            return;
        }
    }
    // Its time is up or the server stops: it ends here rather than not at all.
    raw->resume(std::move(waiter));
}

}  // namespace brix
