#include "vreader/remote_reader.h"

#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "common/hex.h"

namespace brix::vreader {

namespace {

// "host:port/remote name": leading slashes skipped, the remote name runs to the end
// (further slashes included). False when either part is missing or too long.
bool split_name(const char* name, char* host_port, char* remote, size_t room) {
    while (*name == '/') ++name;
    const char* slash = std::strchr(name, '/');
    if (!slash || slash == name || slash[1] == '\0') return false;
    size_t host_len = static_cast<size_t>(slash - name);
    size_t remote_len = std::strlen(slash + 1);
    if (host_len >= room || remote_len >= room) return false;
    std::memcpy(host_port, name, host_len);
    host_port[host_len] = '\0';
    std::memcpy(remote, slash + 1, remote_len + 1);
    return true;
}

// Why opening the connection failed, in words for the user: never the pass phrase.
void describe_open_failure(PlixOpenResult r, const PlixConnection& c, const char* host_port,
                           const CardSettings& settings, int limit_ms, char* out, size_t room) {
    const char* stage = r == PlixOpenResult::kTcpConnect ? "TCP connect" : "TLS handshake";
    switch (r) {
        case PlixOpenResult::kCaFile:
            std::snprintf(out, room, "cannot load the CA certificates (ca %s)", settings.ca);
            return;
        case PlixOpenResult::kCertificate:
            std::snprintf(out, room, "cannot load the client certificate (cert %s)", settings.cert);
            return;
        case PlixOpenResult::kPrivateKey:
        case PlixOpenResult::kKeyCheck:
            std::snprintf(out, room, "cannot load the client key or it does not match the certificate (key %s)",
                          settings.key);
            return;
        case PlixOpenResult::kAddress:
            std::snprintf(out, room, "no host:port in the reader name");
            return;
        case PlixOpenResult::kTcpConnect:
        case PlixOpenResult::kHandshake:
            break;
        default:
            std::snprintf(out, room, "cannot set up the TLS connection");
            return;
    }
    char host[kTextRoom];
    std::snprintf(host, sizeof host, "%s", host_port);
    if (char* colon = std::strrchr(host, ':')) *colon = '\0';
    switch (c.failure()) {
        case PlixFailure::kLookup:
            std::snprintf(out, room, "host name lookup failed");
            break;
        case PlixFailure::kRefused:
            std::snprintf(out, room, "connection refused");
            break;
        case PlixFailure::kUnreachable:
            std::snprintf(out, room, "host unreachable");
            break;
        case PlixFailure::kTimedOut:
            std::snprintf(out, room, "timeout: no %s within %d ms (rtimeout)", stage, limit_ms);
            break;
        case PlixFailure::kCertificate:
            std::snprintf(out, room, "server certificate not accepted: %s (ca %s)",
                          X509_verify_cert_error_string(c.verify_error()), settings.ca);
            break;
        case PlixFailure::kHostName:
            std::snprintf(out, room, "host name mismatch: the server certificate does not name %s", host);
            break;
        case PlixFailure::kTcp: {
            char text[96] = "no reason given";
            const char* reason = c.sys_error() != 0 ? strerror_r(c.sys_error(), text, sizeof text) : text;
            std::snprintf(out, room, "TCP connect failed: %s", reason);
            break;
        }
        default:
            std::snprintf(out, room, "TLS handshake failed: %s", c.tls_reason() ? c.tls_reason() : "no reason given");
            break;
    }
}

}  // namespace

int RemoteReader::connect(const char* name, const CardSettings& settings) {
    // A second connect of a connected reader is the caller's slip, not a failure to
    // report: the connection stays as it is.
    if (is_open()) return -1;
    char host_port[kTextRoom];
    if (!split_name(name, host_port, remote_name_, sizeof remote_name_)) {
        std::fprintf(stderr, "remote reader %s: connect failed: not host:port/name\n", name);
        return -1;
    }

    PlixCredentials credentials;
    credentials.ca_file = settings.ca;
    credentials.cert_file = settings.cert;
    credentials.key_file = settings.key;
    credentials.password = settings.password;
    credentials.verify_depth = 1;
    const int limit = settings.rtimeout > 0 ? settings.rtimeout : kPlixDefaultTimeoutMs;
    char why[320];
    PlixOpenResult r = connection_.open(host_port, credentials, limit);
    if (r != PlixOpenResult::kOk) {
        describe_open_failure(r, connection_, host_port, settings, limit, why, sizeof why);
        std::fprintf(stderr, "remote reader %s/%s: connect failed: %s\n", host_port, remote_name_, why);
        return -1;
    }

    char frame[kPlixFrameRoom];
    int n = plix_poweron_frame(remote_name_, frame, sizeof frame);
    int got = -1;
    if (n < 0 || !connection_.send(frame, static_cast<size_t>(n))) {
        std::snprintf(why, sizeof why, "the power-on could not be sent");
    } else if ((got = connection_.read_reply(nullptr, 0)) == kPlixTimedOut) {
        std::snprintf(why, sizeof why, "timeout: no answer to the power-on within %d ms (rtimeout)", limit);
    } else if (got != 0) {
        // An error answer (an unknown SEID, say), or a server that ended the session
        // (one that refused the client certificate after the handshake).
        std::snprintf(why, sizeof why, "the power-on failed: error answer or connection closed by the server");
    }
    if (got != 0) {
        close();
        std::fprintf(stderr, "remote reader %s/%s: connect failed: %s\n", host_port, remote_name_, why);
        return -1;
    }
    return 0;
}

int RemoteReader::transmit(const uint8_t* cmd, size_t len, uint8_t* rsp, size_t room, size_t* rsp_len) {
    *rsp_len = 0;
    if (!is_open()) return -1;
    char frame[kPlixFrameRoom];
    int n = plix_apdu_frame(remote_name_, cmd, len, frame, sizeof frame);
    if (n < 0) return -1;  // a command too long for one frame is never sent
    char text[kPlixDataRoom];
    int got = connection_.exchange(frame, static_cast<size_t>(n), text, sizeof text);
    if (got == kPlixSendFailed) {
        close();
        return -1;
    }
    if (got == kPlixTimedOut) {
        // A late answer would be taken for the next command's: the reader is done.
        close();
        return -1;
    }
    if (got <= 0) return -1;
    // The text holds at most 1023 bytes; the caller's room decides whether they fit.
    uint8_t bytes[kPlixDataRoom / 2];
    size_t count = hex_to_bytes(text, bytes, sizeof bytes);
    if (count > room) return -1;
    std::memcpy(rsp, bytes, count);
    *rsp_len = count;
    return 0;
}

void RemoteReader::close() {
    connection_.close();
}

}  // namespace brix::vreader
