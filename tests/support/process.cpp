#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace brix::test {

namespace {
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The parent's end of a new pseudo-terminal and the name of the program's end.
int open_terminal(std::string* name) {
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

std::string read_all(int fd) {
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t k;
    while ((k = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(k));
    return s;
}

// An unnamed file, gone when its descriptor closes.
int temp_fd() {
    char name[] = "/tmp/brix_test_run_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    return fd;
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
            if (slave > 2) close(slave);
        } else {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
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

bool Child::start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log,
                  const std::vector<std::string>& env) {
    pid_ = fork();
    if (pid_ == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        if (!std::freopen(log.empty() ? "/dev/null" : log.c_str(), "w", stdout)) _exit(126);
        if (!log.empty()) dup2(1, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid_ > 0;
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

RunResult run(const std::vector<std::string>& argv, const std::string& input, const std::vector<std::string>& env,
              long file_size_limit) {
    int out_fd = temp_fd();
    int err_fd = temp_fd();
    int in[2];
    if (input.empty()) {
        if (pipe(in) != 0) throw std::runtime_error("pipe failed");
    } else {
        in[0] = temp_fd();
        if (write(in[0], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            throw std::runtime_error("cannot write the input");
        lseek(in[0], 0, SEEK_SET);
        in[1] = dup(in[0]);
    }

    // Entries of env replace the test's own entries of the same name.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& mine : env) replaced = replaced || mine.compare(0, name.size(), name) == 0;
        if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    long long start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        close(in[1]);
        if (file_size_limit >= 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
        }
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    r.ms = now_ms() - start;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_all(out_fd);
    r.err = read_all(err_fd);
    close(out_fd);
    close(err_fd);
    return r;
}

std::string shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace brix::test
