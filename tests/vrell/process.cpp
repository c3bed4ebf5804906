#include "tests/vrell/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/net.h"

namespace brix::test {
namespace {

// mkstemp creates the file, which keeps the name from being handed out again while it exists. The
// caller has to remove it.
std::string temp_name() {
    char name[] = "/tmp/vrell_test_XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    return name;
}

// Standard input from in_fd when it is 0 or more, else from the file `in`.
pid_t start_process(const std::vector<std::string>& argv, int in_fd, const std::string& in, const std::string& out,
                    const std::string& err) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        // execvp wants writable char pointers, and args points into this copy, which therefore has
        // to live until the exec.
        std::vector<std::string> copy = argv;
        for (auto& a : copy) args.push_back(a.data());
        args.push_back(nullptr);
        if (in_fd >= 0) {
            ::dup2(in_fd, 0);
            ::close(in_fd);
        } else if (!std::freopen(in.c_str(), "r", stdin)) {
            ::_exit(126);
        }
        // Exit code 126 means that a stream could not be set up, 127 that the program could not be
        // executed. _exit leaves without flushing stdio buffers inherited from the test process.
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

void OpensslProcess::spawn(const std::vector<std::string>& argv) {
    // The name is kept when a server start is retried; the new child truncates the same files.
    if (log_.empty()) log_ = temp_name();
    // It sends what its input gives: an open pipe that stays silent until said to.
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = start_process(argv, p[0], "", log_, log_ + ".err");
    ::close(p[0]);
    input_ = p[1];
}

void OpensslProcess::say(const std::string& text) {
    if (input_ >= 0 && ::write(input_, text.data(), text.size()) < 0) {
        ::close(input_);
        input_ = -1;
    }
}

std::string OpensslProcess::output() const {
    return log_.empty() ? std::string() : brix::test::read_file(log_) + brix::test::read_file(log_ + ".err");
}

bool OpensslProcess::wait_for(const std::string& text, size_t times) const {
    return wait_until([&] {
        std::string out = output();
        size_t seen = 0;
        // The search resumes one character after the last match, so overlapping matches count:
        // "aa" is seen twice in "aaa".
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++seen;
        return seen >= times;
    });
}

std::string OpensslProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // Clearing the pid lets stop() run again, as it does from the destructor, without
        // signalling a process that is already reaped.
        pid_ = -1;
    }
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    // The logs are read after the child has been reaped, so its last output is included.
    return output();
}

OpensslProcess::~OpensslProcess() {
    // The child has to be gone before its logs are removed. They stay until now so that output()
    // still works after stop().
    stop();
    if (log_.empty()) return;
    std::remove(log_.c_str());
    std::remove((log_ + ".err").c_str());
}

bool OpensslServer::start(const std::vector<std::string>& args, const std::string& host) {
    for (int attempt = 0; attempt < 5; attempt++) {
        port_ = brix::test::free_port();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", host + ":" + std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        spawn(argv);
        for (int i = 0; i < 100; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (brix::test::read_file(log_).find("ACCEPT") != std::string::npos) return true;
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
        }
        stop();
    }
    return false;
}

void OpensslClient::start(int port, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    spawn(argv);
}

int OpensslClient::finish() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    int status = 0;
    for (int i = 0; i < 400 && pid_ > 0; i++) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    return -1;
}

bool accepts(int port) {
    int fd = brix::test::connect_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

bool wait_until(const std::function<bool()>& ready) {
    for (int i = 0; i < 100; ++i) {
        // The condition is tested before the first sleep, so one that already holds costs no
        // delay.
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace brix::test
