#include "plix/handshake_failure.h"

#include <openssl/err.h>
#include <openssl/x509.h>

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

}  // namespace

HandshakeFailure plix_handshake_failure(SSL* ssl, int rc) {
    switch (SSL_get_error(ssl, rc)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return HandshakeFailure::kTimeout;
        case SSL_ERROR_SSL:
            if (SSL_get_verify_result(ssl) != X509_V_OK || certificate_reason(ERR_GET_REASON(ERR_peek_error())) ||
                certificate_reason(ERR_GET_REASON(ERR_peek_last_error())))
                return HandshakeFailure::kCertificate;
            return HandshakeFailure::kProtocol;
        default:
            // The client closed or reset the connection.
            return HandshakeFailure::kOther;
    }
}

}  // namespace brix
