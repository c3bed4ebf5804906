// openssl s_server and s_client as the peers of vrell's end-to-end tests.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace brix::test {

// An openssl command whose standard input the test writes, with its output in a
// file; stopped when the object goes.
class OpensslProcess {
public:
    ~OpensslProcess();
    // Sends text to its standard input: the lines s_server and s_client send, and
    // their commands ("k", "K": a KeyUpdate without and with a request for one).
    void say(const std::string& text);
    // What it has printed so far, standard output and error.
    std::string output() const;
    // Polls its output until `text` shows (see wait_until).
    bool wait_for(const std::string& text, size_t times = 1) const;
    // Stops it; what it printed.
    std::string stop();

protected:
    void spawn(const std::vector<std::string>& argv);
    pid_t pid_ = -1;
    int input_ = -1;
    std::string log_;
};

// openssl s_server on a free loopback port.
class OpensslServer : public OpensslProcess {
public:
    // The arguments after "s_server -accept HOST:PORT" (HOST "[::1]" for IPv6). False
    // when it did not start listening.
    bool start(const std::vector<std::string>& args, const std::string& host = "127.0.0.1");
    int port() const { return port_; }

private:
    int port_ = 0;
};

// openssl s_client connecting to a loopback port.
class OpensslClient : public OpensslProcess {
public:
    // The arguments after "s_client -connect 127.0.0.1:PORT".
    void start(int port, const std::vector<std::string>& args);
    // Ends its input and waits for it to end, at most 20 s (then it is killed): its
    // exit status, -1 when it did not exit by itself.
    int finish();
};

// True when something accepts connections on the loopback port.
bool accepts(int port);

// Polls `ready` every 50 ms for up to 5 s.
bool wait_until(const std::function<bool()>& ready);

}  // namespace brix::test
