/*
 * Runs a real HAProxy for a test and questions it through its admin socket. Starting it writes an
 * empty map and a configuration into the test's folder, launches the program and polls the socket
 * until HAProxy answers. Every query opens a new connection to that socket. The session count and
 * the status wait both read a single cell of the statistics table, found by column name.
 */
#include "tests/tools/haproxy_rig.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/net.h"
#include "tests/support/tls_client.h"

namespace brix::test {

namespace {

// Empty fields between separators are kept, so that a row's fields stay in step with the header's.
// An empty field after the last separator is dropped: "a,,b," gives "a", "" and "b".
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, sep)) out.push_back(field);
    return out;
}

}  // namespace

std::string haproxy_program() {
    return access(HAPROXY_PROGRAM, X_OK) == 0 ? HAPROXY_PROGRAM : "";
}

bool HaproxyRig::start(const std::string& dir, const std::vector<Backend>& backends, std::string* err) {
    map_ = dir + "/sen.map";
    socket_ = dir + "/admin.sock";
    config_ = dir + "/haproxy.cfg";
    port_ = brix::test::free_port();
    // HAProxy loads the map while it reads its configuration, so the file must exist before the
    // start, even with nothing in it.
    std::ofstream(map_) << "";
    std::ostringstream cfg;
    cfg << "global\n    stats socket " << socket_ << " mode 600 level admin\n"
        << "defaults\n    mode tcp\n    timeout connect 2s\n    timeout client 1m\n    timeout server 1m\n"
        << "frontend brix_tls\n    bind 127.0.0.1:" << port_ << "\n"
        << "    tcp-request inspect-delay 5s\n"
        << "    tcp-request content reject if !{ req.ssl_hello_type 1 }\n"
        << "    tcp-request content reject if !{ req.ssl_sni,map(" << map_ << ") -m found }\n"
        << "    use_backend %[req.ssl_sni,map(" << map_ << ")]\n";
    // Quicker checks than the sample's, so that a stopped host is out within a second.
    for (const Backend& b : backends)
        cfg << "backend " << b.name << "\n    server " << b.name << " 127.0.0.1:" << b.port
            << " check inter 300ms fall 1 rise 1\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // HAProxy reads it.
    std::ofstream(config_) << cfg.str();
    process_ = std::make_unique<brix::test::Process>(std::vector<std::string>{haproxy_program(), "-db", "-f", config_});
    // Waits about five seconds at most, and gives up sooner when the process has ended, for
    // instance over a configuration error.
    for (int i = 0; i < 100; ++i) {
        if (command("show info").find("Name: HAProxy") != std::string::npos) return true;
        if (!process_->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *err = "haproxy did not start:\n" + cfg.str() + process_->output();
    return false;
}

std::string HaproxyRig::command(const std::string& line) const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit into sun_path together with its ending NUL.
    if (socket_.size() >= sizeof addr.sun_path) return "";
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
    brix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    // HAProxy closes the connection after its answer, which ends the reading loop. The timeout
    // ends it if nothing more comes for five seconds.
    timeval tv{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
    std::string text = line + "\n";
    if (!brix::send_all(fd.get(), text.data(), text.size())) return "";
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd.get(), buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    return answer;
}

std::string HaproxyRig::stat(const std::string& backend, const std::string& column) const {
    std::stringstream rows(command("show stat"));
    std::string line;
    std::vector<std::string> head;
    while (std::getline(rows, line)) {
        if (line.rfind("# ", 0) == 0) {
            head = split(line.substr(2), ',');
            continue;
        }
        std::vector<std::string> f = split(line, ',');
        // The first two columns are the proxy and the server. The configuration gives a server its
        // backend's name, so this picks the server's row and passes over the FRONTEND and BACKEND
        // totals.
        if (f.size() < 2 || f[0] != backend || f[1] != backend) continue;
        for (size_t i = 0; i < head.size() && i < f.size(); ++i) {
            if (head[i] == column) return f[i];
        }
    }
    return "";
}

int HaproxyRig::sessions(const std::string& backend) const {
    std::string v = stat(backend, "stot");
    return v.empty() ? -1 : std::stoi(v);
}

bool HaproxyRig::wait_status(const std::string& backend, const std::string& status, int ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        // Only the beginning is compared, because HAProxy may add a check count, as in "UP 1/2".
        if (stat(backend, "status").rfind(status, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace brix::test
