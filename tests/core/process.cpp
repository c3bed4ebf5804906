#include "tests/core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace brix_test {

namespace {
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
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
        read_available(20);
    }
    read_available(0);
    if (WIFEXITED(status_)) return static_cast<signed char>(WEXITSTATUS(status_));
    return -WTERMSIG(status_) - 500;
}

}  // namespace brix_test
