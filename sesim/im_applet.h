// The identity-module application: it holds a TLS endpoint's PSK and its EC keys
// (255 the ephemeral ECDH key, 0 the signing key) behind a PIN, and answers the
// binder, derivation, ECDH, public key and signature commands with them.
#pragma once
#include <map>
#include <memory>

#include "sesim/applet.h"
#include "sesim/tls_keys.h"

namespace sesim {

struct ImAppletConfig {
    Bytes aid = {0x01, 0x02, 0x03, 0x04, 0x05, 0x00};
    Bytes psk;  // 32 bytes
    Bytes pin;  // 4 or 8 characters
    int pin_tries = 3;
    // Private P-256 scalars by key index; keys 0 and 255 are generated when absent.
    std::map<uint8_t, Bytes> keys;
};

class ImApplet : public Applet {
public:
    explicit ImApplet(ImAppletConfig cfg);

    const Bytes& aid() const override { return cfg_.aid; }
    void reset() override { pin_.verified = false; }
    Reply process(const Apdu& cmd) override;

    // False when a configured key could not be loaded.
    bool ready() const { return ready_; }
    int tries_left() const { return pin_.tries_left; }
    // Uncompressed public point of a key, empty when there is no such key.
    Bytes public_point(uint8_t index) const;

private:
    Reply verify(const Apdu& cmd);
    Reply psk_operation(const Apdu& cmd);
    Reply ecdh(const Apdu& cmd);
    Reply get_key(const Apdu& cmd);
    Reply sign(const Apdu& cmd);
    const DeviceKey* key(uint8_t index) const;

    ImAppletConfig cfg_;
    PskSchedule schedule_;
    std::map<uint8_t, std::unique_ptr<DeviceKey>> keys_;
    bool ready_ = true;
    PinCounter pin_;
};

}  // namespace sesim
