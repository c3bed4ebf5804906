// The client side of the PLIX service: a TLS 1.2 connection with a client
// certificate, the one-command scripts that power a remote secure element on and carry
// an APDU, and the reading of their replies. Remote readers of the virtual reader
// library and grid slots of the server core both speak through it; it prints nothing
// and leaves every message to its caller.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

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
// exchange: the script could not be sent.
constexpr int kPlixSendFailed = -3;

// The error line of a reply: "-908 001 POWERON SEID 7 system error" gives the code
// -908 and the whole line as text (cut to the room). Code 0 and an empty text when the
// reply had no error line.
struct PlixAnswer {
    int code = 0;
    char text[160] = {};
};

struct PlixCredentials {
    const char* ca_file = nullptr;
    const char* ca_dir = nullptr;  // nullptr: no CA directory
    const char* cert_file = nullptr;
    const char* key_file = nullptr;
    const char* password = "";  // pass phrase of the key file
    // Forward secrecy first, with either kind of server key; the RSA key exchange last,
    // for servers that take nothing else.
    const char* cipher_list =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:AES128-GCM-SHA256";
    int verify_depth = -1;  // -1: the TLS library's default
};

// Where opening a connection stopped; kOk when it is open.
enum class PlixOpenResult {
    kOk,
    kAlreadyOpen,
    kContext,
    kCaFile,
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

// Why the network or the server made open() fail: the detail behind kTcpConnect and
// kHandshake, for a caller that tells its user. kNone for the other results.
enum class PlixFailure {
    kNone,
    kLookup,       // the host has no address
    kRefused,      // nothing listens at host:port
    kUnreachable,  // no route to the host or its network
    kTcp,          // TCP failed otherwise; see PlixConnection::sys_error()
    kTimedOut,     // the TCP connect or the handshake took longer than the time limit
    kCertificate,  // the server certificate was not accepted; see verify_error()
    kHostName,     // the server certificate does not name the host
    kTls,          // the handshake failed otherwise; see tls_reason()
};

// Reads the lines of one reply (client.cpp).
class ReplyReader;

class PlixConnection {
public:
    PlixConnection() = default;
    ~PlixConnection() { close(); }
    PlixConnection(const PlixConnection&) = delete;
    PlixConnection& operator=(const PlixConnection&) = delete;

    // A new TLS 1.2 context from the credentials, TCP to "host:port" and the client
    // handshake. The server certificate must chain to the CA and name the host as
    // written: an IP address is looked for among its IP address entries, a DNS name
    // among its DNS name entries (wildcards only as a whole left-most label); the
    // common name stands in only for a certificate without entries of that kind.
    // Nothing stays open on failure; failure() tells why. timeout_ms bounds the TCP
    // connect and the handshake each, and later every send and every reply (the host
    // name lookup is the system resolver's and keeps its own limits). server_name,
    // when given, is the name the certificate must carry instead of the host (a
    // server reached by its address whose certificate names it by its DNS name).
    PlixOpenResult open(const char* host_port, const PlixCredentials& credentials,
                        int timeout_ms = kPlixDefaultTimeoutMs, const char* server_name = nullptr);
    bool is_open() const { return ssl_ != nullptr; }
    // The TLS connection while open, for what its certificates say; nullptr otherwise.
    SSL* tls() const { return ssl_; }

    // The detail of the last failed open(); kNone after a successful one.
    PlixFailure failure() const { return failure_; }
    // The system error number of a kTcp failure, else 0.
    int sys_error() const { return sys_error_; }
    // The certificate verification result (X509_V_ERR_...) of a kCertificate or
    // kHostName failure, else 0.
    long verify_error() const { return verify_error_; }
    // The TLS library's text for a kTls failure; nullptr when it gave none.
    const char* tls_reason() const { return tls_reason_; }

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

    // The error line of the last reply that read_reply() or exchange() read; code 0
    // when it had none (a success, a malformed reply, a timeout, a closed connection).
    const PlixAnswer& last_error() const { return error_; }

    // Whether the server has closed the connection (or the socket failed), without
    // waiting and without reading: a connection whose server ended the session.
    bool peer_closed();

    // send() and then read_reply(): kPlixSendFailed when the script could not be sent
    // (the connection is left as it is), else what read_reply() returns.
    int exchange(const char* script, size_t len, char* data, size_t room);
    // The same with the text shown in *text rather than copied out: it lies in the
    // connection's receive buffer and holds until the next call on the connection.
    // room: as exchange's (the text must be shorter).
    int exchange_view(const char* script, size_t len, size_t room, std::string_view* text);

    // The bytes that have arrived, at most room, waiting up to timeout_ms for the
    // first: their count; -1 when the server closed the connection or the read
    // failed; kPlixTimedOut when nothing came in time. For callers that read replies
    // of their own making (several answer lines, any script).
    int receive(char* buf, size_t room, int timeout_ms);

    // Shuts the TLS session down and frees the connection and its context.
    void close();

private:
    bool send_all(const char* data, size_t len);
    int read_reply_all(char* data, size_t room);
    int read_reply_with(ReplyReader& reader);
    void forget_error();

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;  // the socket under ssl_, non-blocking
    int timeout_ms_ = kPlixDefaultTimeoutMs;
    // The host that the server certificate must name; read by the verification
    // callback whenever the server sends a certificate, so it lives with the object.
    char host_[256] = {};
    PlixFailure failure_ = PlixFailure::kNone;
    int sys_error_ = 0;
    long verify_error_ = 0;
    const char* tls_reason_ = nullptr;
    PlixAnswer error_;
    // The receive buffer of a reply (kPlixReplyRoom), taken at the first reply and
    // kept while the connection is open.
    std::unique_ptr<char[]> reply_buf_;
};

// The reading of read_reply over bytes already received: the same result for a reply
// that is complete within len bytes, -1 for one that is not.
int plix_parse_reply(const char* bytes, size_t len, char* data, size_t room);

// "BEGIN WINSCARD\r\n<command> <seid>\r\nEND\r\n" into out: a one-command script on
// one SEID (POWERON, ATR, GET-SEN). The frame length, or -1 when it does not fit into
// room (zero included).
int plix_command_frame(const char* command, const char* seid, char* out, size_t room);

// "BEGIN WINSCARD\r\nPOWERON <seid>\r\nEND\r\n" into out. The frame length, or -1 when
// it does not fit into room (zero included).
int plix_poweron_frame(const char* seid, char* out, size_t room);

// "BEGIN WINSCARD\r\nAPDU <seid> <hex>\r\nEND\r\n" with two upper-case digits per
// command byte. The frame length, or -1 when it does not fit into room.
int plix_apdu_frame(const char* seid, const uint8_t* cmd, size_t len, char* out, size_t room);

}  // namespace brix
