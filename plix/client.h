// The client side of the PLIX service: a TLS 1.2 connection with a client
// certificate, the one-command scripts that power a remote secure element on and carry
// an APDU, and the reading of their replies. Remote readers of the virtual reader
// library and grid slots of the server core both speak through it; it prints nothing
// and leaves every message to its caller.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

namespace brix {

constexpr size_t kPlixFrameRoom = 2048;   // one script, terminating zero included
constexpr size_t kPlixReplyRoom = 20000;  // the receive buffer of one reply
constexpr size_t kPlixDataRoom = 2048;    // the answer text of an APDU, zero included
// Time allowed to connecting, the handshake, one write and one reply unless the caller
// gives another; a limit of 0 or less also means this one.
constexpr int kPlixDefaultTimeoutMs = 10000;
// Lines of one reply looked at before it counts as malformed: a one-command script
// answers with three, a few more are skipped while waiting for the line numbered 1.
constexpr int kPlixReplyMaxLines = 64;
// read_reply: no complete reply within the time limit.
constexpr int kPlixTimedOut = -2;

struct PlixCredentials {
    const char* ca_file = nullptr;
    const char* ca_dir = nullptr;  // nullptr: no CA directory
    const char* cert_file = nullptr;
    const char* key_file = nullptr;
    const char* password = "";  // pass phrase of the key file
    const char* cipher_list = "AES128-GCM-SHA256";
    int verify_depth = -1;  // -1: the TLS library's default
};

// Where opening a connection stopped; kOk when it is open.
enum class PlixOpenResult {
    kOk,
    kAlreadyOpen,
    kContext,
    kCaFile,
    kVerifyPaths,
    kCertificate,
    kPrivateKey,
    kKeyCheck,
    kCipherList,
    kAddress,
    kConnectionObject,
    kTcpConnect,
    kTlsObject,
    kHandshake,
};

// True for the results that come from loading the credentials, before any network use.
bool plix_is_credential_failure(PlixOpenResult r);

class PlixConnection {
public:
    PlixConnection() = default;
    ~PlixConnection() { close(); }
    PlixConnection(const PlixConnection&) = delete;
    PlixConnection& operator=(const PlixConnection&) = delete;

    // A new TLS 1.2 context from the credentials, TCP to "host:port" and the client
    // handshake. The server certificate must chain to the CA and name the host (DNS
    // name or IP address as written). Nothing stays open on failure. timeout_ms bounds
    // the TCP connect and the handshake each, and later every send and every reply
    // (the host name lookup is the system resolver's and keeps its own limits).
    PlixOpenResult open(const char* host_port, const PlixCredentials& credentials,
                        int timeout_ms = kPlixDefaultTimeoutMs);
    bool is_open() const { return ssl_ != nullptr; }

    // Writes every byte; false on a write error or when the peer takes nothing within
    // the time limit (the connection is left as it is).
    bool send(const char* data, size_t len);

    // Reads one reply. Status only (data == nullptr): 0 when a "+" line came between
    // BEGIN and END. With data: the text of the "+" line numbered 1, zero-terminated
    // in data, which must be shorter than room; returns its length. -1 for an error
    // answer, a malformed reply (also one of more than kPlixReplyMaxLines lines) or a
    // failed read; kPlixTimedOut when the reply is not complete within the time limit
    // (the connection is then out of step: close it). Bytes after END are dropped.
    int read_reply(char* data, size_t room);

    // Shuts the TLS session down and frees the connection and its context.
    void close();

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;  // the socket under ssl_, non-blocking
    int timeout_ms_ = kPlixDefaultTimeoutMs;
};

// "BEGIN WINSCARD\r\nPOWERON <seid>\r\nEND\r\n" into out. The frame length, or -1 when
// it does not fit into room (zero included).
int plix_poweron_frame(const char* seid, char* out, size_t room);

// "BEGIN WINSCARD\r\nAPDU <seid> <hex>\r\nEND\r\n" with two upper-case digits per
// command byte. The frame length, or -1 when it does not fit into room.
int plix_apdu_frame(const char* seid, const uint8_t* cmd, size_t len, char* out, size_t room);

}  // namespace brix
