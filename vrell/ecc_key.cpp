/*
 * Wraps one wolfCrypt key so that it is freed exactly once and each operation reports failure as
 * false or -1. live_ records whether the initialisation worked, and the operations test it first.
 * A key must be generated or loaded before it is used to sign, verify or agree on a secret.
 */
#include "vrell/ecc_key.h"

#include "vrell/random.h"

namespace vrell {

EccKey::EccKey() {
    live_ = wc_ecc_init(&key_) == 0;
}

EccKey::~EccKey() {
    if (live_) wc_ecc_free(&key_);
}

bool EccKey::generate() {
    return live_ && shared_rng() != nullptr && wc_ecc_make_key_ex(shared_rng(), 32, &key_, ECC_SECP256R1) == 0;
}

bool EccKey::load_private(const uint8_t scalar[kScalarLen], int curve) {
    return live_ && wc_ecc_import_private_key_ex(scalar, kScalarLen, nullptr, 0, &key_, curve) == 0 &&
           wc_ecc_make_pub(&key_, nullptr) == 0;
}

bool EccKey::load_point(const uint8_t point[kPointLen], int curve) {
    // The 0x04 test refuses compressed points, and wc_ecc_check_key then rejects coordinates that
    // are off the curve.
    return live_ && point[0] == 0x04 && wc_ecc_import_x963_ex(point, kPointLen, &key_, curve) == 0 &&
           wc_ecc_check_key(&key_) == 0;
}

bool EccKey::public_point(uint8_t out[kPointLen]) {
    word32 len = kPointLen;
    return live_ && wc_ecc_export_x963(&key_, out, &len) == 0 && len == kPointLen;
}

bool EccKey::shared_secret(EccKey& peer, uint8_t out[32]) {
    word32 len = 32;
    // Timing-resistant wolfCrypt builds need a generator attached to the private key, or the
    // shared secret call fails.
    return live_ && peer.live_ && shared_rng() != nullptr && wc_ecc_set_rng(&key_, shared_rng()) == 0 &&
           wc_ecc_shared_secret(&key_, &peer.key_, out, &len) == 0 && len == 32;
}

int EccKey::sign(const uint8_t digest[32], uint8_t* sig, size_t room) {
    word32 len = static_cast<word32>(room);
    if (!live_ || shared_rng() == nullptr || wc_ecc_sign_hash(digest, 32, sig, &len, shared_rng(), &key_) != 0)
        return -1;
    return static_cast<int>(len);
}

bool EccKey::verify(const uint8_t* der, size_t der_len, const uint8_t* digest, size_t digest_len) {
    int ok = 0;
    // The call can return 0 for a signature that does not match, so `ok` must be tested as well.
    return live_ &&
           wc_ecc_verify_hash(der, static_cast<word32>(der_len), digest, static_cast<word32>(digest_len), &ok, &key_) ==
               0 &&
           ok == 1;
}

bool point_on_p256(const uint8_t point[kPointLen]) {
    EccKey key;
    return key.load_point(point, ECC_SECP256R1);
}

}  // namespace vrell
