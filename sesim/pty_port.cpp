#include "sesim/pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace sesim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 50;
constexpr int kWriteWaitMs = 1000;

bool make_raw(int fd) {
    termios t;
    if (::tcgetattr(fd, &t) != 0) return false;
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

PtyPort::~PtyPort() {
    // Remove the link only while it still names this pty: a newer sesim may own it.
    if (link_.empty()) return;
    char target[PATH_MAX];
    ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0) {
        target[n] = 0;
        if (slave_ == target) ::unlink(link_.c_str());
    }
}

bool PtyPort::create(const std::string& link_path, std::string* err) {
    UniqueFd m(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!m.valid() || ::grantpt(m.get()) != 0 || ::unlockpt(m.get()) != 0) {
        *err = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    ::fcntl(m.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(m.get(), F_SETFL, ::fcntl(m.get(), F_GETFL) | O_NONBLOCK);
    char name[PATH_MAX];
    if (::ptsname_r(m.get(), name, sizeof name) != 0) {
        *err = "cannot name the pseudo-terminal";
        return false;
    }
    // Termios calls on the master act on the slave side, and the settings outlive the
    // host's opens and closes: no echo, no line editing, no CR/LF translation.
    if (!make_raw(m.get())) {
        *err = std::string("cannot set the pseudo-terminal raw: ") + std::strerror(errno);
        return false;
    }
    // One open and close of the slave puts the master in the hung-up state that
    // poll reports until a host opens the port, which is how opens are noticed.
    UniqueFd probe(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    probe.reset();

    struct stat st;
    if (::lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *err = link_path + " exists and is not a symbolic link";
            return false;
        }
        ::unlink(link_path.c_str());
    }
    if (::symlink(name, link_path.c_str()) != 0) {
        *err = "cannot link " + link_path + ": " + std::strerror(errno);
        return false;
    }
    master_ = std::move(m);
    slave_ = name;
    link_ = link_path;
    return true;
}

void PtyPort::run(SerialDevice& device, const std::atomic<bool>& stop) {
    bool host_open = false;
    bool banner_due = false;
    Clock::time_point banner_at;
    const SerialConfig& cfg = device.config();
    while (!stop) {
        pollfd p{master_.get(), POLLIN, 0};
        int n = ::poll(&p, 1, kPollMs);
        if (n < 0 && errno != EINTR) return;
        if (p.revents & POLLHUP) {
            // No host has the port open; poll cannot wait for an open, so look again
            // shortly.
            host_open = false;
            banner_due = false;
            line_len_ = 0;
            line_overflow_ = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (!host_open) {
            host_open = true;
            device.port_opened();
            banner_due = !cfg.banner.empty() && !cfg.silent;
            banner_at = Clock::now() + std::chrono::milliseconds(cfg.banner_delay_ms);
        }
        if (banner_due && Clock::now() >= banner_at) {
            banner_due = false;
            send_line(cfg.banner);
        }
        if (!(p.revents & POLLIN)) continue;
        uint8_t buf[256];
        ssize_t got = ::read(master_.get(), buf, sizeof buf);
        for (ssize_t i = 0; i < got; ++i) take_byte(device, buf[i]);
    }
}

void PtyPort::take_byte(SerialDevice& device, uint8_t b) {
    if (b != '\n') {
        if (line_len_ < kLineMax) {
            line_[line_len_++] = static_cast<char>(b);
        } else {
            line_overflow_ = true;
        }
        return;
    }
    size_t len = line_len_;
    if (len > 0 && line_[len - 1] == '\r') --len;
    bool overflow = line_overflow_;
    line_len_ = 0;
    line_overflow_ = false;
    std::string reply;
    if (overflow) {
        if (!device.config().silent) send_line("ERROR");
        return;
    }
    if (device.answer(std::string(line_, len), &reply)) send_line(reply);
}

void PtyPort::send_line(const std::string& text) {
    std::string out = text + "\r\n";
    const char* p = out.data();
    size_t left = out.size();
    auto deadline = Clock::now() + std::chrono::milliseconds(kWriteWaitMs);
    while (left > 0 && Clock::now() < deadline) {
        ssize_t n = ::write(master_.get(), p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        // A host that stops reading fills the pty; give it a moment, then drop.
        pollfd w{master_.get(), POLLOUT, 0};
        ::poll(&w, 1, 50);
    }
}

}  // namespace sesim
