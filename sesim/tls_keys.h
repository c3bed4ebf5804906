// The secrets the TLS application hands out through its application commands: the
// PSK key schedule of an external PSK (binder and handshake secret), and the device
// key on secp256k1 that answers public key and challenge signatures.
#pragma once
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "sesim/bytes.h"

namespace sesim {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes sha256(const Bytes& data);
Bytes hmac_sha256(const Bytes& key, const Bytes& msg);
// HKDF-Expand-Label with "tls13 " in front of label; length at most 32.
Bytes hkdf_expand_label(const Bytes& secret, const std::string& label, const Bytes& context, size_t length);

// What an external PSK gives the handshake before any key share.
struct PskSchedule {
    Bytes binder_finished_key;  // signs the partial ClientHello hash
    Bytes early_derived;        // salt of the handshake secret
};
PskSchedule psk_schedule(const Bytes& psk);
// The salt of the handshake secret when no PSK was used (certificate mode).
Bytes early_derived_without_psk();
Bytes handshake_secret(const Bytes& early_derived, const Bytes& shared);

// X coordinate of ECDH between two keys of the same curve; empty on failure.
Bytes ecdh_shared(EVP_PKEY* mine, EVP_PKEY* peer);

// An EC key pair on one named curve: secp256k1 for the device key that answers
// certificate checks, P-256 for the identity module's keys.
class DeviceKey {
public:
    explicit DeviceKey(const char* curve = "secp256k1") : curve_(curve) {}
    // A fresh random key.
    bool generate();
    // The 32-byte private scalar.
    bool load(const Bytes& priv);
    // Uncompressed point, 65 bytes.
    const Bytes& public_point() const { return public_; }
    // DER ECDSA signature of a 32-byte digest; empty on failure.
    Bytes sign_digest(const Bytes& digest) const;
    // X coordinate of ECDH with an uncompressed point of the same curve; empty when
    // the point is not on the curve.
    Bytes ecdh_with_point(const Bytes& point) const;

private:
    const char* curve_;
    Pkey key_;
    Bytes public_;
};

}  // namespace sesim
