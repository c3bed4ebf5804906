// Idle sessions waited on by one thread instead of one thread each. A session that has
// been idle gives its thread up (the thread's stack, its heap caches and the TLS
// library's thread state end with it) and gets a fresh thread once its client talks or
// hangs up, its deadline passes or it stops waiting (a stop of the server).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brix {

class IdleWaits {
public:
    // What waits: a session and all that it holds.
    class Waiter {
    public:
        virtual ~Waiter() = default;
        // Asked every tick while it waits: false resumes it at once.
        virtual bool still_waiting() const = 0;
        // Called on a thread of its own (on the waiting thread itself only when no
        // thread can be started and the waiter must not wait any longer). self is this
        // waiter: it goes back to park() or ends with it.
        virtual void resume(std::unique_ptr<Waiter> self) = 0;
    };

    // How often deadlines and still_waiting() are looked at.
    static constexpr int kTickMs = 250;

    IdleWaits() = default;
    // Stops the waiting thread; waiters still parked are destroyed without a resume.
    ~IdleWaits();
    IdleWaits(const IdleWaits&) = delete;
    IdleWaits& operator=(const IdleWaits&) = delete;

    // Starts the waiting thread now rather than at the first park(), so that a
    // service shows its threads and descriptors from its start. False when it cannot.
    bool start();

    // Takes waiter until fd is readable or hung up, or deadline_ms (monotonic_ms) has
    // passed, or it stops waiting; returns nullptr. When it cannot be taken (it no
    // longer waits, or the waiting thread or its descriptors could not be made),
    // returns waiter: its caller goes on with it.
    std::unique_ptr<Waiter> park(int fd, int64_t deadline_ms, std::unique_ptr<Waiter> waiter);

    // Resumes every waiter parked now, each on a thread of its own, before it returns:
    // a shutdown that then waits for the threads finds them running.
    void resume_all();

    // Waiters parked now.
    size_t parked() const;

private:
    struct Entry {
        int fd;
        int64_t deadline;
        std::unique_ptr<Waiter> waiter;
        // Its socket is in the epoll set (not so for one waiting for a thread).
        bool watched;
    };

    using Entries = std::unordered_map<uint64_t, Entry>;

    bool start_locked();
    // Takes an entry out of the table and the epoll set, into *due; the next entry.
    Entries::iterator take_locked(Entries::iterator it, std::vector<Entry>* due);
    void run();
    // Hands an entry taken out of the table to a fresh thread; parks it again for the
    // next tick when none can start and it may still wait.
    void wake(Entry entry, int64_t now);

    mutable std::mutex lock_;
    Entries entries_;
    uint64_t next_ticket_ = 1;
    int epoll_ = -1;
    int wake_fd_ = -1;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace brix
