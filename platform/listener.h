// A listening socket and its one wake-up: the accept loops of the services wait on
// both, so that a stop or a drain from any thread (a signal handler too) ends the wait
// at once and only the loop's own thread ever closes the socket.
#pragma once
#include <functional>

#include "platform/net.h"

namespace brix {

class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Takes the listening socket (made non-blocking, so that a connection gone between
    // the wait and accept cannot block it) and makes the wake-up. False, with the
    // socket closed, when no wake-up can be made.
    bool open(UniqueFd socket);
    int fd() const { return socket_.get(); }
    // Closes the socket and the wake-up; the destructor does it too.
    void close();

    enum class Event { kConnection, kWoken, kTimedOut, kFailed };

    // Called at each pause for a shortage (accept_error_is_transient) with its error;
    // first is true only for the first pause since tell_next_pause, so that each
    // service tells a shortage once in its own words. Returning false gives up: accept
    // returns kFailed with that error.
    using PauseHook = std::function<bool(int error, bool first)>;

    // Waits at most timeout_ms (-1: no limit) for a connection or the wake-up. A
    // connection: *client is its descriptor (the caller owns it, close-on-exec) and
    // *peer its address. kFailed: *error is why. Interrupted and aborted accepts are
    // tried again; a shortage pauses kAcceptRetryMs, waking up on wake() too.
    Event accept(int timeout_ms, int* client, NetAddress* peer, const PauseHook& on_pause, int* error);

    // The next shortage is told again (the loop has served a connection since).
    void tell_next_pause() { told_ = false; }

    // Wakes the wait, now and every later one: a listener once woken stays woken.
    // Safe from any thread and from a signal handler.
    void wake();

    // From now until it closes, listeners_wake_for_stop wakes this listener too.
    void wake_on_stop();

private:
    UniqueFd socket_;
    UniqueFd wake_;
    bool told_ = false;
    int stop_place_ = -1;
};

// Wakes every listener that asked for it with wake_on_stop: the server stops or drains.
// Safe from a signal handler.
void listeners_wake_for_stop();

}  // namespace brix
