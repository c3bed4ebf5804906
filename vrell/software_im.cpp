#include "vrell/software_im.h"

#include <cstring>

#include "vrell/random.h"

namespace vrell {

SoftwareModule::SoftwareModule() = default;

SoftwareModule::~SoftwareModule() {
    if (ephemeral_live_) wc_ecc_free(&ephemeral_);
    if (signing_live_) wc_ecc_free(&signing_);
    wipe(psk_block_, sizeof psk_block_);
}

int SoftwareModule::start(const uint8_t psk[kHashLen], const uint8_t* signing_key) {
    if (started_ || shared_rng() == nullptr) return -1;
    derive_psk_block(psk, psk_block_);
    if (wc_ecc_init(&ephemeral_) != 0) return -1;
    ephemeral_live_ = true;
    if (wc_ecc_make_key_ex(shared_rng(), 32, &ephemeral_, ECC_SECP256R1) != 0) return -1;
    if (signing_key != nullptr) {
        if (wc_ecc_init(&signing_) != 0) return -1;
        signing_live_ = true;
        if (wc_ecc_import_private_key_ex(signing_key, 32, nullptr, 0, &signing_, ECC_SECP256R1) != 0 ||
            wc_ecc_make_pub(&signing_, nullptr) != 0)
            return -1;
    }
    started_ = true;
    return 0;
}

ecc_key* SoftwareModule::key(uint8_t index) {
    if (!started_) return nullptr;
    if (index == kImEphemeralKey) return &ephemeral_;
    if (index == kImSigningKey && signing_live_) return &signing_;
    return nullptr;
}

int SoftwareModule::binder(const uint8_t hash[kHashLen], uint8_t out[kHashLen]) {
    if (!started_) return -1;
    software_binder(psk_block_, hash, out);
    return 0;
}

int SoftwareModule::derive(const uint8_t shared[kHashLen], uint8_t out[kHashLen]) {
    if (!started_) return -1;
    software_handshake_secret(psk_block_, shared, out);
    return 0;
}

int SoftwareModule::ecdh(uint8_t index, const uint8_t point[65], uint8_t out[kHashLen]) {
    ecc_key* mine = key(index);
    ecc_key peer;
    if (mine == nullptr || wc_ecc_init(&peer) != 0) return -1;
    word32 len = kHashLen;
    // The point is checked here as a module would: key 255 serves every connection.
    int rc = wc_ecc_import_x963_ex(point, 65, &peer, ECC_SECP256R1) == 0 && wc_ecc_check_key(&peer) == 0 &&
                     wc_ecc_set_rng(mine, shared_rng()) == 0 && wc_ecc_shared_secret(mine, &peer, out, &len) == 0 &&
                     len == kHashLen
                 ? 0
                 : -1;
    wc_ecc_free(&peer);
    return rc;
}

int SoftwareModule::getkey(uint8_t index, uint8_t point[65]) {
    ecc_key* k = key(index);
    word32 len = 65;
    return k != nullptr && wc_ecc_export_x963(k, point, &len) == 0 && len == 65 ? 0 : -1;
}

int SoftwareModule::sign(uint8_t index, const uint8_t digest[kHashLen], uint8_t* sig, size_t room) {
    ecc_key* k = key(index);
    word32 len = static_cast<word32>(room);
    if (k == nullptr || wc_ecc_sign_hash(digest, kHashLen, sig, &len, shared_rng(), k) != 0) return -1;
    return static_cast<int>(len);
}

}  // namespace vrell
