// A server process of the project (brixd or brix_console_lib) serving PLIX on loopback
// with the test PKI: the peer of every PLIX client test.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace brix::test {

struct PlixInstanceOptions {
    std::string program;                 // brixd or brix_console_lib
    std::string pki;                     // make_test_pki() folder
    std::string server_cert = "server";  // <name>.pem and <name>key.pem of the PKI
    // Two I2C slots at addresses 5 and 6 (SEIDs 1005 and 1006) unless the extra
    // configuration says otherwise; appended to config.txt.
    std::string extra_config;
    // Files written into the working folder before the start (name, content).
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> env;
    bool ipv6 = false;   // serve PLIX on [::1] instead of 127.0.0.1
    bool pcscd = false;  // reach the machine's pcscd (kept away otherwise)
};

class PlixInstance {
public:
    PlixInstance() = default;
    ~PlixInstance();
    PlixInstance(const PlixInstance&) = delete;
    PlixInstance& operator=(const PlixInstance&) = delete;

    // Starts the program in a fresh working folder with config/config.txt and
    // config/users.txt ("alice all"); false with the output in *err when it does not
    // report its PLIX server ready.
    bool start(const PlixInstanceOptions& options, std::string* err);
    int port() const { return port_; }
    // "127.0.0.1:port" or "[::1]:port".
    std::string address() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
    // The working folder, with a trailing slash.
    const std::string& dir() const { return dir_; }
    Process& process() { return *process_; }
    // Ends the server (SIGTERM) and returns its exit status.
    int stop();

private:
    // The working folder of each start, removed once the server has ended.
    std::vector<std::unique_ptr<TempDir>> folders_;
    std::string dir_;
    int port_ = 0;
    bool ipv6_ = false;
    std::unique_ptr<Process> process_;
};

// Alice's credentials of the PKI as a console server's grid slot finds them under
// ./cert/ (entries for PlixInstanceOptions::files).
std::vector<std::pair<std::string, std::string>> grid_credential_files(const std::string& pki);

}  // namespace brix::test
