/*
 * Runs a program in a forked child and gathers what it prints through one non-blocking descriptor,
 * either a pipe's read end or a terminal's master side. Waiting calls poll that descriptor in
 * short slices and append to out_, so a text search covers all output read so far. Once waitpid
 * has reaped the child, exited_ is set and its pid is not signalled again, since the system may
 * reuse it.
 */
#include "tests/core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace brix_test {

namespace {
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The parent's end of a new pseudo-terminal and the name of the program's end.
int open_terminal(std::string* name) {
    // O_CLOEXEC keeps the started program from inheriting the master side of its own terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    const char* slave = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (!slave || ioctl(master, TIOCSWINSZ, &size) != 0) {
        close(master);
        return -1;
    }
    *name = slave;
    return master;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
                 Io io) {
    int fds[2] = {-1, -1};
    std::string terminal;
    if (io == Io::kTerminal) {
        fds[0] = open_terminal(&terminal);
        if (fds[0] < 0) return;
    } else if (pipe(fds) != 0) {
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        if (io == Io::kTerminal) {
            // A session of its own whose controlling terminal is the new one.
            setsid();
            int slave = open(terminal.c_str(), O_RDWR);
            if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(127);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            // A descriptor from 0 to 2 is already one of the standard streams and must stay open.
            if (slave > 2) close(slave);
        } else {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        // putenv keeps the pointer, not a copy; the strings last until execv replaces the process.
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // While the parent held the write end, reading would never reach end of file.
    if (fds[1] >= 0) close(fds[1]);
    fd_ = fds[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
}

bool Process::write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            // A full terminal gets up to one second per wait to drain; on false, part of the text
            // may already be written.
            if (poll(&p, 1, 1000) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Process::~Process() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
}

void Process::read_available(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof buf);
        // Nothing left, end of file and a read error all end the round alike.
        if (n <= 0) break;
        out_.append(buf, static_cast<size_t>(n));
    }
}

bool Process::wait_for(const std::string& text, int ms) {
    long long end = now_ms() + ms;
    while (out_.find(text) == std::string::npos) {
        long long left = end - now_ms();
        if (left <= 0) return false;
        read_available(static_cast<int>(left > 50 ? 50 : left));
    }
    return true;
}

bool Process::running() {
    if (exited_ || pid_ <= 0) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
}

void Process::signal(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
}

int Process::wait_exit(int ms) {
    long long end = now_ms() + ms;
    while (running()) {
        if (now_ms() > end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exited_ = true;
            return -1000;
        }
        // Reading while waiting keeps the program from blocking on a full pipe.
        read_available(20);
    }
    read_available(0);
    // The status byte is taken as signed, so exit(-3), seen as 253, returns -3; death by signal 9
    // gives -509.
    if (WIFEXITED(status_)) return static_cast<signed char>(WEXITSTATUS(status_));
    return -WTERMSIG(status_) - 500;
}

}  // namespace brix_test
