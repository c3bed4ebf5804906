// The reference values of vrell's self-tests, as hexadecimal text: keys, known
// answers of the primitives, and two recorded TLS 1.3 sessions with a server that
// answers "GET /\r\n" (one with a PSK, one with a certificate), each record whole.
// The sessions were recorded with the project's reference peer
// (tests/vrell/refpeer), checked live against OpenSSL. Key 0 is the client's
// ephemeral key and the certificate's key; keys 1 and 2 are the server's ephemeral
// keys of the PSK and certificate sessions.
#pragma once

namespace vrell {
namespace tv {

extern const char kPsk[], kKey0[], kKey1[], kKey2[], kPub0[], kPub1[], kDh1[], kDh2[];
extern const char kDigest[], kP256Signature[], kK1Key[], kK1Signature[];
extern const char kCcmKey[], kCcmIv[], kCcmPlain[], kCcmCipher[], kCcmTag[];
extern const char kGcmKey[], kGcmIv[], kGcmPlain0[], kGcmCipher0[], kGcmTag0[], kGcmPlain1[], kGcmCipher1[], kGcmTag1[];
extern const char kClientRandom[], kSessionId[], kPskServerRandom[], kPkiServerRandom[];
extern const char kPskClientHello[], kPskServerHello[], kPskEncryptedExtensions[], kPskServerFinished[],
    kPskClientCcs[], kPskClientFinished[], kPskClientApp[], kPskServerApp[];
extern const char kPkiClientHello[], kPkiServerHello[], kPkiEncryptedExtensions[], kPkiCertificate[],
    kPkiCertificateVerify[], kPkiServerFinished[], kPkiClientCcs[], kPkiClientFinished[], kPkiClientApp[],
    kPkiServerApp[], kPkiCertificateDer[], kPkiSignature[];

}  // namespace tv
}  // namespace vrell
