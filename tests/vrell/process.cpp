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

namespace vrell_test {
namespace {

std::string temp_name() {
    char name[] = "/tmp/vrell_test_XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    return name;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Standard input from in_fd when it is 0 or more, else from the file `in`.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, const std::string& in, const std::string& out,
            const std::string& err) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        std::vector<std::string> copy = argv;
        for (auto& a : copy) args.push_back(a.data());
        args.push_back(nullptr);
        if (in_fd >= 0) {
            ::dup2(in_fd, 0);
            ::close(in_fd);
        } else if (!std::freopen(in.c_str(), "r", stdin)) {
            ::_exit(126);
        }
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

Run run(const std::vector<std::string>& argv, const std::string& input) {
    std::string in = temp_name(), out = temp_name(), err = temp_name();
    {
        std::ofstream f(in, std::ios::binary);
        f << input;
    }
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = spawn(argv, -1, in, out, err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Run r;
    r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    for (auto& p : {in, out, err}) std::remove(p.c_str());
    return r;
}

bool OpensslServer::start(const std::vector<std::string>& args) {
    log_ = temp_name();
    for (int attempt = 0; attempt < 5; attempt++) {
        port_ = free_port();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        // s_server sends what its input gives: an open pipe that stays silent.
        int p[2];
        if (::pipe(p) != 0) return false;
        pid_ = spawn(argv, p[0], "", log_, log_ + ".err");
        ::close(p[0]);
        input_ = p[1];
        for (int i = 0; i < 100; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (slurp(log_).find("ACCEPT") != std::string::npos) return true;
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

std::string OpensslServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    std::string text = slurp(log_) + slurp(log_ + ".err");
    return text;
}

OpensslServer::~OpensslServer() {
    stop();
    std::remove(log_.c_str());
    std::remove((log_ + ".err").c_str());
}

bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool wait_until(const std::function<bool()>& ready) {
    for (int i = 0; i < 100; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace vrell_test
