// A TCP proxy on loopback that plays a poor link: every chunk either side sends is cut
// into pieces of 1 to 64 bytes, each delivered on its own after a delay of tens of
// milliseconds. The kernel here has no netem; this stands in for it between a client
// and a server of the project.
#pragma once
#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace brix::test {

class PoorLink {
public:
    struct Options {
        int min_delay_ms = 10;
        int max_delay_ms = 40;
        size_t max_piece = 64;
        unsigned seed = 1;  // pieces and delays repeat from run to run
    };

    // Forwards connections made to port() to target_port on 127.0.0.1.
    PoorLink(int target_port, Options options);
    explicit PoorLink(int target_port) : PoorLink(target_port, Options()) {}
    ~PoorLink();
    PoorLink(const PoorLink&) = delete;
    PoorLink& operator=(const PoorLink&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // From now on nothing more goes through connection k (in accept order, from 0) in
    // either direction, and nothing is closed: both ends see a peer gone silent.
    void go_silent(int k);
    // Connections accepted so far.
    int connections() const { return connections_; }

private:
    void serve();
    void pump(int from, int to, int k, unsigned seed);
    bool silent(int k);
    // Sends all of data unless the link stops or the receiver is gone.
    bool deliver(int to, const char* data, size_t len);

    Options options_;
    int target_port_ = 0;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::list<std::thread> pumps_;
    std::list<int> fds_;
    std::set<int> silent_;
    std::thread thread_;
};

}  // namespace brix::test
