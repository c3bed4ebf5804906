// Mode "im": vrell as a TLS 1.3 server whose PSK and keys stay in an identity
// module. One connection at a time: ClientHello, ServerHello, the encrypted flight,
// the client's Finished, one application message answered "Welcome on board".
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vrell/identity_module.h"
#include "vrell/key_schedule.h"

namespace vrell {

// The identity module as the server uses it; each operation is bracketed by open
// and close.
class ModuleAccess {
public:
    virtual ~ModuleAccess() = default;
    // 0, kImPinRefused (the configured PIN is wrong: stop before the next try), -1.
    virtual int open() = 0;
    virtual void close() = 0;
    virtual int binder(const uint8_t hash[kHashLen], uint8_t out[kHashLen]) = 0;
    virtual int derive(const uint8_t shared[kHashLen], uint8_t out[kHashLen]) = 0;
    virtual int ecdh(uint8_t key, const uint8_t point[65], uint8_t out[kHashLen]) = 0;
    virtual int getkey(uint8_t key, uint8_t point[65]) = 0;
    // DER ECDSA signature of a digest; its length, or -1.
    virtual int sign(uint8_t key, const uint8_t digest[kHashLen], uint8_t* sig, size_t room) = 0;
};

// A module that vrell reaches itself, as the handshakes use it: every operation
// inside one open/close of the device, with the AID and PIN of the run.
class DeviceModuleAccess : public ModuleAccess {
public:
    DeviceModuleAccess(ImDevice& im, std::string aid_hex, std::string pin)
        : im_(im), aid_(std::move(aid_hex)), pin_(std::move(pin)) {}
    int open() override { return im_.open(aid_, pin_); }
    void close() override { im_.close(); }
    int binder(const uint8_t hash[kHashLen], uint8_t out[kHashLen]) override { return im_.binder(hash, kHashLen, out); }
    int derive(const uint8_t shared[kHashLen], uint8_t out[kHashLen]) override {
        return im_.derive(shared, kHashLen, out);
    }
    int ecdh(uint8_t key, const uint8_t point[65], uint8_t out[kHashLen]) override {
        return im_ecdh(im_, key, point, out);
    }
    int getkey(uint8_t key, uint8_t point[65]) override { return im_getkey(im_, key, point); }
    int sign(uint8_t key, const uint8_t digest[kHashLen], uint8_t* sig, size_t room) override {
        return im_sign(im_, key, digest, sig, room);
    }

private:
    ImDevice& im_;
    std::string aid_, pin_;
};

enum HelloMode { kHelloRefused = -1, kHelloPsk = 1, kHelloCertificate = 2 };

struct ClientHelloView {
    uint8_t session_id[32];
    size_t session_id_len = 0;
    uint8_t point[65];
    bool psk = false;          // pre_shared_key with the expected identity, binder not yet checked
    size_t binder_at = 0;      // offset of the binder in the handshake message
    size_t truncated_len = 0;  // bytes of the message the binder covers
};

// Reads a ClientHello record (header included) offering TLS_AES_128_GCM_SHA256 with
// ECDHE on P-256: PSK mode when it carries pre_shared_key (with
// psk_key_exchange_modes), certificate mode when it has none but signs with
// ecdsa_secp256r1_sha256. Every length is checked against its parent;
// pre_shared_key must be the last extension, with one identity and one 32-byte
// binder ending exactly at the message end; a foreign identity is refused.
HelloMode read_client_hello(const uint8_t* record, size_t len, const std::string& identity, ClientHelloView* out);

struct ServerSettings {
    int port = 444;
    std::string identity = "Client_identity";
    int record_limit_s = 60;     // one record
    int handshake_limit_s = 10;  // one connection from accept to its answer
    int connections = 0;         // served before returning; 0: no end
    bool quiet = false;
    // The hexadecimal dumps of the handshake: "SH_hash" after the ServerHello, "sign"
    // (the CertificateVerify's signature) and "hash" at the client's Finished.
    bool dumps = false;
    std::vector<uint8_t> certificate;  // DER; empty: no certificate mode
    // A recorded session replayed by the self-tests: its ServerHello random (32
    // bytes) instead of a fresh one. Never set when serving real clients.
    const uint8_t* recorded_random = nullptr;
};

// Listens on 127.0.0.1 with SO_REUSEADDR. The socket, or -1 after printing
// "Error, Server daemon !!!". *bound receives the port (useful with port 0).
int server_listen(int port, int* bound);
// Serves connections on `listener`. Returns -1 when the module refused the PIN or
// the listener failed, 0 after `connections` connections.
int server_run(int listener, ModuleAccess& module, const ServerSettings& s);

}  // namespace vrell
