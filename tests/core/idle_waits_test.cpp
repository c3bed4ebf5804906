// Idle sessions waiting without threads of their own: each is resumed on a fresh
// thread by what its session must answer (its client, its deadline, a stop), and by
// nothing else.
#include "platform/idle_waits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace {

using brix::IdleWaits;

// What the test sees of its waiters.
struct Probe {
    std::mutex lock;
    std::condition_variable changed;
    int resumes = 0;
    int destroyed = 0;
    std::thread::id resumed_on;
    // Set by the test: whether waiters still wait, and whether a resumed one parks again.
    std::atomic<bool> waiting{true};
    IdleWaits* park_again_in = nullptr;
    int fd = -1;

    bool wait_for_resumes(int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return resumes >= count; });
    }
};

class TestWaiter : public IdleWaits::Waiter {
public:
    explicit TestWaiter(Probe& probe) : probe_(probe) {}
    ~TestWaiter() override {
        std::lock_guard<std::mutex> guard(probe_.lock);
        ++probe_.destroyed;
        probe_.changed.notify_all();
    }
    bool still_waiting() const override { return probe_.waiting; }
    void resume(std::unique_ptr<IdleWaits::Waiter> self) override {
        // What a session does first: take what woke it, so that it can wait again.
        char c;
        while (recv(probe_.fd, &c, 1, MSG_DONTWAIT) == 1) {
        }
        IdleWaits* again = nullptr;
        {
            std::lock_guard<std::mutex> guard(probe_.lock);
            ++probe_.resumes;
            probe_.resumed_on = std::this_thread::get_id();
            again = probe_.park_again_in;
            probe_.changed.notify_all();
        }
        if (again) {
            EXPECT_EQ(again->park(probe_.fd, brix::monotonic_ms() + 60000, std::move(self)), nullptr);
        }
    }

private:
    Probe& probe_;
};

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

TEST(IdleWaits, ClientBytesResumeOnAFreshThreadAndTheWaiterMayWaitAgain) {
    // The waits end first: a waiter still parked ends with them and tells the probe.
    Probe probe;
    SocketPair pair;
    IdleWaits waits;
    probe.fd = pair.fds[0];
    probe.park_again_in = &waits;
    ASSERT_EQ(waits.park(pair.fds[0], brix::monotonic_ms() + 60000, std::make_unique<TestWaiter>(probe)), nullptr);
    EXPECT_EQ(waits.parked(), 1u);
    for (int round = 1; round <= 3; ++round) {
        ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
        ASSERT_TRUE(probe.wait_for_resumes(round)) << "round " << round;
        std::lock_guard<std::mutex> guard(probe.lock);
        EXPECT_NE(probe.resumed_on, std::this_thread::get_id());
    }
    // Parked again after its third resume, and never destroyed meanwhile.
    for (int i = 0; i < 100 && waits.parked() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(waits.parked(), 1u);
    EXPECT_EQ(probe.destroyed, 0);
}

TEST(IdleWaits, ADeadlineAStopOrAHangUpResumesAndNothingElseDoes) {
    enum class Cause { kDeadline, kStop, kHangUp };
    for (Cause cause : {Cause::kDeadline, Cause::kStop, Cause::kHangUp}) {
        SCOPED_TRACE(static_cast<int>(cause));
        Probe probe;
        SocketPair pair;
        IdleWaits waits;
        probe.fd = pair.fds[0];
        const int64_t deadline = brix::monotonic_ms() + (cause == Cause::kDeadline ? 600 : 60000);
        ASSERT_EQ(waits.park(pair.fds[0], deadline, std::make_unique<TestWaiter>(probe)), nullptr);
        // Several ticks with nothing to answer: it keeps waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * IdleWaits::kTickMs / 2));
        {
            std::lock_guard<std::mutex> guard(probe.lock);
            EXPECT_EQ(probe.resumes, 0);
        }
        if (cause == Cause::kStop) probe.waiting = false;
        if (cause == Cause::kHangUp) {
            close(pair.fds[1]);
            pair.fds[1] = -1;
        }
        ASSERT_TRUE(probe.wait_for_resumes(1));
        if (cause == Cause::kDeadline) {
            EXPECT_GE(brix::monotonic_ms(), deadline);
        }
        // The waiter went with its resume, which did not park it again.
        std::unique_lock<std::mutex> guard(probe.lock);
        EXPECT_TRUE(probe.changed.wait_for(guard, std::chrono::seconds(5), [&] { return probe.destroyed == 1; }));
        EXPECT_EQ(waits.parked(), 0u);
    }
}

TEST(IdleWaits, WaitersStillParkedAtTheEndAreDestroyedUnresumed) {
    Probe probe;
    SocketPair pair;
    probe.fd = pair.fds[0];
    {
        IdleWaits waits;
        ASSERT_EQ(waits.park(pair.fds[0], brix::monotonic_ms() + 60000, std::make_unique<TestWaiter>(probe)), nullptr);
    }
    EXPECT_EQ(probe.resumes, 0);
    EXPECT_EQ(probe.destroyed, 1);
}

TEST(IdleWaits, WaitersThatCannotWaitAreHandedBack) {
    Probe probe;
    SocketPair pair;
    IdleWaits waits;
    // A regular file cannot be in an epoll set; a waiter that no longer waits (the
    // server stops) must not be left where nothing resumes it any more.
    int file = open("/proc/self/status", O_RDONLY);
    ASSERT_GE(file, 0);
    probe.fd = file;
    EXPECT_NE(waits.park(file, brix::monotonic_ms() + 60000, std::make_unique<TestWaiter>(probe)), nullptr);
    close(file);
    probe.fd = pair.fds[0];
    probe.waiting = false;
    EXPECT_NE(waits.park(pair.fds[0], brix::monotonic_ms() + 60000, std::make_unique<TestWaiter>(probe)), nullptr);
    EXPECT_EQ(waits.parked(), 0u);
    EXPECT_EQ(probe.resumes, 0);
}

TEST(IdleWaits, ResumeAllResumesEveryWaiterBeforeItReturns) {
    Probe probe;
    SocketPair pairs[3];
    IdleWaits waits;
    for (SocketPair& p : pairs)
        ASSERT_EQ(waits.park(p.fds[0], brix::monotonic_ms() + 60000, std::make_unique<TestWaiter>(probe)), nullptr);
    probe.fd = pairs[0].fds[0];
    waits.resume_all();
    EXPECT_EQ(waits.parked(), 0u);
    EXPECT_TRUE(probe.wait_for_resumes(3));
}

}  // namespace
