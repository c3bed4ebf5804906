// A PLIX peer on loopback that answers late or never: the other side of the time
// limits of the PLIX clients (remote readers, grid slots).
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace brix::test {

class QuietPeer {
public:
    enum class Mode {
        kSilentTcp,    // accepts the TCP connection and never speaks TLS
        kSilentTls,    // completes the handshake, then answers nothing
        kPowerOnOnly,  // answers the first script (the power-on), then nothing
        kAnswerAll,    // answers every script: POWERON with +008, anything else with 9000
        kNeverReads,   // completes the handshake and reads nothing more
        kCutReply,     // answers the first script with BEGIN and a success line, then
                       // ends the session without the END line
        kOlderServer,  // a server without the ATR command: POWERON +008, GET-SEN +011,
                       // APDU 9000; any other command -900, and the session ends
    };

    // Connection k gets modes[k]; the last mode serves every later connection.
    // The certificate is server-rsa of the test PKI (it names 127.0.0.1 and ::1); the
    // peer listens on ::1 with ipv6.
    QuietPeer(const std::string& pki, std::vector<Mode> modes, bool ipv6 = false);
    ~QuietPeer();
    QuietPeer(const QuietPeer&) = delete;
    QuietPeer& operator=(const QuietPeer&) = delete;

    int port() const { return port_; }
    std::string address() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
    // Connections accepted so far.
    int connections() const { return connections_; }

private:
    void serve();
    void handle(int fd, Mode mode);
    // Until the client closes or the peer stops.
    void wait_closed(int fd) const;

    std::vector<Mode> modes_;
    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    int port_ = 0;
    bool ipv6_ = false;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace brix::test
