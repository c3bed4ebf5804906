// Built-in checks started from the command line: the identity-module exercise
// ("tttlsim") and the known-answer tests of the primitives ("ttcrypto").
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vrell/dump.h"
#include "vrell/identity_module.h"
#include "vrell/server_handshake.h"

namespace vrell {

// Opens the module, asks for a binder and a derivation of one byte each and, for
// modules that relay APDUs, both label values and a signature with key 0; prints
// what it got. 0, or -1 after printing the failing step.
int im_self_test(ImDevice& im, int hw, const std::string& aid_hex, const std::string& pin);

// The known-answer tests in order: elliptic curves, HMAC, AES-128-CCM and
// AES-128-GCM records. Each prints its values; 0 when every answer is right, -1
// otherwise (all parts run either way).
int crypto_self_test();
// P-256 key generation; the public point of a recorded key and two ECDH secrets
// against their known answers; a signature round on P-256 and on secp256k1. Prints
// "ECC Tests OK" when all hold; 0 or -1.
int ecc_self_test();
// One AES-128-CCM record and two AES-128-GCM records (sequence numbers 0 and 1)
// sealed and opened against their known answers; 0 or -1.
int ccm_self_test();
int gcm_self_test();

// HMAC-SHA-256 against the seven cases of RFC 4231; prints both columns. 0 when all
// agree, -1 otherwise.
int hmac_self_test();

// One recorded session as hexadecimal text, each record whole. The certificate
// fields are null in the PSK session.
struct RecordedSession {
    const char *client_hello, *server_random, *server_hello, *encrypted_extensions, *certificate, *certificate_verify,
        *server_finished, *client_ccs, *client_finished, *client_app, *server_app, *certificate_der, *signature;
};
const RecordedSession& psk_session();
const RecordedSession& pki_session();

// Mode "tclient": the client's steps on the recorded PSK session, the module
// computing the shared secret with key 0 and the handshake secret. Prints the
// messages and hashes, then "Test OK" or "Test ERROR" (0 or -1); a module that
// fails ends the test with -1 and no verdict line.
int tclient_self_test(ModuleAccess* module, const RecordedSession& rs = psk_session());
// Modes "psk" and "pki": the server, on loopback, against the recorded client of
// the PSK or certificate session, its ephemeral key being the module's key 1 or 2.
// Every record it sends must be the recorded server's. 0 or -1, no verdict line.
int server_session_test(ModuleAccess& module, const RecordedSession& rs);

}  // namespace vrell
