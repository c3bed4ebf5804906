#include "plix/handshake_failure.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdio>

namespace brix {

namespace {

// A certificate that the client did not send, that did not verify, or that the client
// refused in ours.
bool certificate_reason(int reason) {
    switch (reason) {
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
            return true;
        default:
            return false;
    }
}

// The client closed or reset the connection: OpenSSL 3 reports an end of the stream
// in the middle of a handshake as an error of its own.
bool went_away(SSL* ssl, int rc) {
    int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) return true;
    return e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Whether the client sent anything at all: a bare TCP connect sends nothing.
bool received_nothing(SSL* ssl) {
    BIO* in = SSL_get_rbio(ssl);
    return in == nullptr || BIO_number_read(in) == 0;
}

}  // namespace

HandshakeFailure plix_handshake_failure(SSL* ssl, int rc) {
    switch (SSL_get_error(ssl, rc)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return HandshakeFailure::kTimeout;
        case SSL_ERROR_SSL:
            if (went_away(ssl, rc)) return HandshakeFailure::kOther;
            if (SSL_get_verify_result(ssl) != X509_V_OK || certificate_reason(ERR_GET_REASON(ERR_peek_error())) ||
                certificate_reason(ERR_GET_REASON(ERR_peek_last_error())))
                return HandshakeFailure::kCertificate;
            return HandshakeFailure::kProtocol;
        default:
            // The client closed or reset the connection.
            return HandshakeFailure::kOther;
    }
}

std::string plix_handshake_failure_text(SSL* ssl, int rc, int allowed_ms) {
    const bool silent = received_nothing(ssl);
    char text[160];
    switch (plix_handshake_failure(ssl, rc)) {
        case HandshakeFailure::kCertificate:
            return "wrong certificate ...";
        case HandshakeFailure::kTimeout:
            std::snprintf(text, sizeof text, silent ? "no handshake within %d ms" : "handshake not done within %d ms",
                          allowed_ms);
            return text;
        case HandshakeFailure::kProtocol: {
            const char* reason = ERR_reason_error_string(ERR_peek_last_error());
            std::snprintf(text, sizeof text, "no TLS 1.2 handshake: %s", reason ? reason : "protocol error");
            return text;
        }
        case HandshakeFailure::kOther:
            break;
    }
    if (went_away(ssl, rc)) return silent ? "closed before the handshake" : "closed during the handshake";
    return "handshake failed";
}

}  // namespace brix
