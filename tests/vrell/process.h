// Processes for vrell's end-to-end tests: vrell itself with a given console input,
// and openssl s_server as the peer.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vrell_test {

struct Run {
    int code = -1;  // -1 when the program did not exit normally
    std::string out, err;
    long long ms = 0;
};

// Runs a program with `input` as its standard input.
Run run(const std::vector<std::string>& argv, const std::string& input = "");

// openssl s_server on a free loopback port, stopped when the object goes.
class OpensslServer {
public:
    // The arguments after "s_server -accept 127.0.0.1:PORT". False when it did not
    // start listening.
    bool start(const std::vector<std::string>& args);
    ~OpensslServer();
    int port() const { return port_; }
    // What the server printed (after it has been stopped).
    std::string stop();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int input_ = -1;
    std::string log_;
};

int free_port();

// True when something accepts connections on the loopback port.
bool accepts(int port);

// Polls `ready` every 50 ms for up to 5 s.
bool wait_until(const std::function<bool()>& ready);

// The standard output of a shell command.
std::string shell(const std::string& cmd);

}  // namespace vrell_test
