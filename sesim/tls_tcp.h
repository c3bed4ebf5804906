// The TLS application served over a plain TCP listener, without PC/SC or a relay in
// between: the same engine and the same D8 commands that a relay would send, so a
// client reaches the very server code that answers the relay.
#pragma once
#include <atomic>
#include <string>

#include "sesim/engine.h"
#include "sesim/unique_fd.h"

namespace sesim {

// A listener on 127.0.0.1 (port 0 picks a free one); the port it got is stored.
bool listen_loopback(int port, UniqueFd* listener, int* bound_port, std::string* err);

struct TlsTcpConfig {
    bool enabled = false;
    int port = 0;  // 0: a port chosen by the system (printed at start)
};

class TlsTcpServer {
public:
    TlsTcpServer(Engine& engine, const TlsTcpConfig& cfg, Bytes aid)
        : engine_(engine), cfg_(cfg), aid_(std::move(aid)) {}

    // Binds 127.0.0.1; false (with a message) when that fails. port() is then known.
    bool listen(std::string* err);
    int port() const { return port_; }
    // Serves one connection at a time until `stop` is set.
    void run(const std::atomic<bool>& stop);

private:
    void serve(int fd, const std::atomic<bool>& stop);
    // One client record through D8 chunks; the answer records are appended to out.
    // Returns the final status word, 0 when the card failed the exchange.
    uint16_t relay_record(const Bytes& record, Bytes* out);

    Engine& engine_;
    TlsTcpConfig cfg_;
    Bytes aid_;
    UniqueFd listener_;
    int port_ = 0;
};

}  // namespace sesim
