// An identity module in software, for mode "im" without a device: the PSK and the
// signing key (key 0) come from the settings, the ephemeral ECDH key (key 255) is
// drawn when the module starts. Nothing of it is built in.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vrell/ecc_key.h"
#include "vrell/server_handshake.h"

namespace vrell {

class SoftwareModule : public ModuleAccess {
public:
    SoftwareModule();
    ~SoftwareModule() override;
    SoftwareModule(const SoftwareModule&) = delete;
    SoftwareModule& operator=(const SoftwareModule&) = delete;

    // The 32-byte PSK and, for certificate mode, the 32-byte private scalar of key 0
    // (nullptr: no signing key). Draws key 255. 0, or -1.
    int start(const uint8_t psk[kHashLen], const uint8_t* signing_key);

    int open() override { return started_ ? 0 : -1; }
    void close() override {}
    int binder(const uint8_t hash[kHashLen], uint8_t out[kHashLen]) override;
    int derive(const uint8_t shared[kHashLen], uint8_t out[kHashLen]) override;
    int ecdh(uint8_t key, const uint8_t point[65], uint8_t out[kHashLen]) override;
    int getkey(uint8_t key, uint8_t point[65]) override;
    int sign(uint8_t key, const uint8_t digest[kHashLen], uint8_t* sig, size_t room) override;

private:
    EccKey* key(uint8_t index);

    bool started_ = false;
    bool has_signing_ = false;
    uint8_t psk_block_[kPskBlockLen] = {};
    EccKey ephemeral_, signing_;
};

}  // namespace vrell
