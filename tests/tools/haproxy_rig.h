// A HAProxy of the test's own on loopback, configured as config-sample/haproxy.cfg is
// (SNI looked up in a map, one backend per relay host, unknown names refused), with its
// runtime API on a Unix socket in the test's folder.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace brix::test {

// The haproxy program, or "" when it is not installed.
std::string haproxy_program();

class HaproxyRig {
public:
    struct Backend {
        std::string name;
        int port;  // the host's relay port on 127.0.0.1
    };

    // Writes the configuration and an empty map into dir and starts haproxy in the
    // foreground; false with the reason in *err.
    bool start(const std::string& dir, const std::vector<Backend>& backends, std::string* err);
    int port() const { return port_; }
    const std::string& map_path() const { return map_; }
    const std::string& socket_path() const { return socket_; }
    const std::string& config_path() const { return config_; }

    // The runtime API's answer to one command ("" when it cannot be reached).
    std::string command(const std::string& line) const;
    // Connections the backend's server has been handed so far (health checks are not
    // counted), or -1.
    int sessions(const std::string& backend) const;
    // Waits until the backend's server shows the status ("UP", "DOWN").
    bool wait_status(const std::string& backend, const std::string& status, int ms) const;
    std::string output() const { return process_ ? process_->output() : ""; }

private:
    // The field of `column` in the "show stat" row of the backend's server.
    std::string stat(const std::string& backend, const std::string& column) const;

    std::unique_ptr<brix::test::Process> process_;
    int port_ = 0;
    std::string map_, socket_, config_;
};

}  // namespace brix::test
