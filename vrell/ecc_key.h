// The one wrapper of a wolfCrypt ECC key in vrell, on P-256 (TLS key shares,
// certificate signatures) or secp256k1 (device checks). A peer's point is taken
// only when it lies on the curve.
#pragma once
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/ecc.h>

#include <cstddef>
#include <cstdint>

namespace vrell {

constexpr size_t kPointLen = 65;  // uncompressed: 04, X, Y
constexpr size_t kScalarLen = 32;

class EccKey {
public:
    EccKey();
    ~EccKey();
    EccKey(const EccKey&) = delete;
    EccKey& operator=(const EccKey&) = delete;

    bool live() const { return live_; }
    ecc_key* get() { return &key_; }

    // A fresh key pair on P-256 from the shared generator.
    bool generate();
    // A private scalar of 32 bytes; its public point is computed here.
    bool load_private(const uint8_t scalar[kScalarLen], int curve);
    // An uncompressed public point; false unless it lies on the curve.
    bool load_point(const uint8_t point[kPointLen], int curve);
    bool public_point(uint8_t out[kPointLen]);
    // The X coordinate of ECDH with the peer's key.
    bool shared_secret(EccKey& peer, uint8_t out[32]);
    // DER ECDSA signature of a 32-byte digest into `sig` (room bytes): its length, or -1.
    int sign(const uint8_t digest[32], uint8_t* sig, size_t room);
    bool verify(const uint8_t* der, size_t der_len, const uint8_t* digest, size_t digest_len);

private:
    ecc_key key_;
    bool live_;
};

// The check every received point passes before a key is used with it: an
// uncompressed P-256 point on the curve.
bool point_on_p256(const uint8_t point[kPointLen]);

}  // namespace vrell
