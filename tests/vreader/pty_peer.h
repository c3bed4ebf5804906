// A serial device for the tests: the master side of a pseudo-terminal, answering
// each line the library sends through a handler, on a thread of its own.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

namespace brix::test {

class PtyPeer {
public:
    // Receives a line without its CR LF; returns the bytes to send back, or nothing
    // to stay silent.
    using Handler = std::function<std::optional<std::string>(const std::string& line)>;

    explicit PtyPeer(Handler handler);
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string& slave_path() const { return slave_path_; }
    // An open descriptor of the slave side, to read the settings the library chose.
    int slave_fd() const { return slave_; }
    // Every line received so far.
    std::vector<std::string> lines() const;
    void set_handler(Handler handler);
    // Bytes to the library without a line from it.
    void send(const std::string& bytes);

private:
    void run();
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace brix::test
