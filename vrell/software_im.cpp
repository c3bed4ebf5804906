/*
 * Answers the handshake's key operations from memory. start must succeed first: it derives a block
 * from the PSK and sets up the keys, and until then the operations return -1. binder and derive
 * work from that block, while ecdh, getkey and sign pick their key by index.
 */
#include "vrell/software_im.h"

namespace vrell {

SoftwareModule::SoftwareModule() = default;

SoftwareModule::~SoftwareModule() {
    wipe(psk_block_, sizeof psk_block_);
}

int SoftwareModule::start(const uint8_t psk[kHashLen], const uint8_t* signing_key) {
    // A second start is refused, so a running module keeps its keys.
    if (started_ || !ephemeral_.generate()) return -1;
    if (signing_key != nullptr) {
        if (!signing_.load_private(signing_key, ECC_SECP256R1)) return -1;
        has_signing_ = true;
    }
    derive_psk_block(psk, psk_block_);
    // Set last, so a failed signing key leaves the module unusable.
    started_ = true;
    return 0;
}

EccKey* SoftwareModule::key(uint8_t index) {
    if (!started_) return nullptr;
    if (index == kImEphemeralKey) return &ephemeral_;
    // Without a signing key, key 0 yields nullptr and sign returns -1.
    if (index == kImSigningKey && has_signing_) return &signing_;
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
    EccKey* mine = key(index);
    // The point is checked here as a module would: key 255 serves every connection.
    EccKey peer;
    // The chain stops at the first failure, so a null key is never used.
    return mine != nullptr && peer.load_point(point, ECC_SECP256R1) && mine->shared_secret(peer, out) ? 0 : -1;
}

int SoftwareModule::getkey(uint8_t index, uint8_t point[65]) {
    EccKey* k = key(index);
    return k != nullptr && k->public_point(point) ? 0 : -1;
}

int SoftwareModule::sign(uint8_t index, const uint8_t digest[kHashLen], uint8_t* sig, size_t room) {
    EccKey* k = key(index);
    return k != nullptr ? k->sign(digest, sig, room) : -1;
}

}  // namespace vrell
