#include "tests/support/plix_instance.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/tls_client.h"

namespace brix::test {

std::vector<std::pair<std::string, std::string>> grid_credential_files(const std::string& pki) {
    return {{"cert/clientroot.pem", read_file(pki + "root.pem")},
            {"cert/client.pem", read_file(pki + "alice.pem")},
            {"cert/clientkey.pem", read_file(pki + "alicekey.pem")}};
}

PlixInstance::~PlixInstance() {
    stop();
}

bool PlixInstance::start(const PlixInstanceOptions& o, std::string* err) {
    folders_.push_back(std::make_unique<TempDir>("/tmp/brixplix."));
    dir_ = folders_.back()->path();
    mkdir((dir_ + "config").c_str(), 0700);
    port_ = free_port();
    ipv6_ = o.ipv6;
    const std::string host = ipv6_ ? "[::1]:" : "127.0.0.1:";
    std::string config =
        "is_external_grid no\ni2c_max_devices 2\ni2c_first_adr 5\nenable_tls_se no\n"
        "sorvane_wait_end_time 100\n"
        "server_port " +
        host + std::to_string(port_) + "\nca_file " + o.pki + "root.pem\ncert_file " + o.pki + o.server_cert +
        ".pem\nkey_file " + o.pki + o.server_cert + "key.pem\ntrace_dir " + dir_ + "\n" + o.extra_config;
    bool ok = write_file(dir_ + "config/config.txt", config) && write_file(dir_ + "config/users.txt", "alice all\n");
    for (const auto& f : o.files) {
        std::string path = dir_ + f.first;
        size_t slash = path.rfind('/');
        mkdir(path.substr(0, slash).c_str(), 0700);
        ok = ok && write_file(path, f.second);
    }
    if (!ok) {
        *err = "cannot write the configuration";
        return false;
    }
    std::vector<std::string> env = o.env;
    if (!o.pcscd) env.push_back(brix::test::kNoPcscd);
    process_ = std::make_unique<brix::test::Process>(std::vector<std::string>{o.program, dir_ + "config/"}, dir_, env);
    if (!process_->wait_for("PLIX server ready on port " + host, 15000)) {
        *err = process_->output();
        return false;
    }
    return true;
}

int PlixInstance::stop() {
    if (!process_) return 0;
    process_->signal(SIGTERM);
    int status = process_->wait_exit(5000);
    // Dropping the process turns a second stop() into a no-op returning 0, so a test may stop the
    // server before the destructor does.
    process_.reset();
    return status;
}

}  // namespace brix::test
