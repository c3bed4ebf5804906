/*
 * Plays a line-based device on a pseudo-terminal. The constructor opens both sides and starts the
 * thread only if that worked; the thread joins the incoming bytes into lines, records each one and
 * writes back what the handler returns. The mutex guards the recorded lines and the handler, which
 * a test may read or replace from its own thread. The destructor joins the thread before it closes
 * the descriptors that the thread uses.
 */
#include "tests/vreader/pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace brix::test {

PtyPeer::PtyPeer(Handler handler) : handler_(std::move(handler)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    slave_path_ = name;
    // Holding the slave open keeps the master readable while the library's port is
    // closed between connects.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return;
    struct termios tio;
    // In the default mode the terminal would echo replies back to the master, where they would
    // count as received lines, and would translate CR and LF.
    if (tcgetattr(slave_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
    }
    thread_ = std::thread([this] { run(); });
}

PtyPeer::~PtyPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

std::vector<std::string> PtyPeer::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void PtyPeer::set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void PtyPeer::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

void PtyPeer::run() {
    std::string line;
    while (!stop_) {
        struct pollfd p = {master_, POLLIN, 0};
        // The short timeout lets the loop notice stop_, so the destructor waits about 20 ms at
        // most for an idle thread.
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[256];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != '\n') {
                line += buf[i];
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Handler h;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(line);
                // The handler is copied and then called without the lock, so it may itself call
                // lines() or set_handler().
                h = handler_;
            }
            std::optional<std::string> reply = h ? h(line) : std::nullopt;
            if (reply) send(*reply);
            line.clear();
        }
    }
}

}  // namespace brix::test
