// The TLS 1.3 key schedule of vrell: SHA-256 from wolfCrypt, HMAC and HKDF written
// here on top of it, and the derivations that a handshake needs. Only SHA-256 exists,
// so every secret is 32 bytes, every key 16 and every IV 12.
#pragma once
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/sha256.h>

#include <cstddef>
#include <cstdint>

namespace vrell {

constexpr size_t kHashLen = 32;
constexpr size_t kKeyLen = 16;
constexpr size_t kIvLen = 12;

// A running SHA-256: finishing it hands back the digest and starts it again.
class Sha256 {
public:
    Sha256() { wc_InitSha256(&ctx_); }
    ~Sha256() { wc_Sha256Free(&ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void reset() {
        wc_Sha256Free(&ctx_);
        wc_InitSha256(&ctx_);
    }
    void update(const uint8_t* data, size_t len) { wc_Sha256Update(&ctx_, data, static_cast<word32>(len)); }
    void finish(uint8_t out[kHashLen]) { wc_Sha256Final(&ctx_, out); }

private:
    wc_Sha256 ctx_;
};

void sha256(const uint8_t* data, size_t len, uint8_t out[kHashLen]);

// SHA-256 of the empty string, the context of every "derived" secret.
const uint8_t* empty_hash();

// HMAC-SHA-256 with a 64-byte block; a longer key is hashed first.
void hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len, uint8_t out[kHashLen]);
// HKDF-Extract; the input keying material is always 32 bytes.
void hkdf_extract(const uint8_t* salt, size_t salt_len, const uint8_t ikm[kHashLen], uint8_t out[kHashLen]);
// HKDF-Expand-Label with one HMAC block: `label` already carries "tls13 ", length
// is at most 32 and the context 0 or 32 bytes.
void hkdf_expand_label(const uint8_t secret[kHashLen], const char* label, size_t length, const uint8_t* context,
                       size_t context_len, uint8_t* out);
void derive_secret(const uint8_t secret[kHashLen], const char* label, const uint8_t hash[kHashLen],
                   uint8_t out[kHashLen]);

// The 64 bytes an external PSK gives before any key share: the binder finished key,
// then the early "derived" secret.
constexpr size_t kPskBlockLen = 64;
void derive_psk_block(const uint8_t psk[kHashLen], uint8_t block[kPskBlockLen]);

// The software performers of the two operations an identity module may take over.
void software_binder(const uint8_t block[kPskBlockLen], const uint8_t hello_hash[kHashLen], uint8_t out[kHashLen]);
void software_handshake_secret(const uint8_t block[kPskBlockLen], const uint8_t shared[kHashLen],
                               uint8_t out[kHashLen]);

// The four traffic secrets of a connection, the same on both sides; each side reads
// with the other's. The application pair moves to its next generation at each
// KeyUpdate.
struct TrafficSecrets {
    uint8_t client_handshake[kHashLen];
    uint8_t server_handshake[kHashLen];
    uint8_t client_application[kHashLen];
    uint8_t server_application[kHashLen];
};
// The handshake traffic secrets and the master secret, from the handshake secret and
// the hash of ClientHello..ServerHello.
void derive_handshake_secrets(const uint8_t hs[kHashLen], const uint8_t h1[kHashLen], TrafficSecrets* t,
                              uint8_t master[kHashLen]);
// The application traffic secrets, from the master secret and the hash of
// ClientHello..server Finished.
void derive_application_secrets(const uint8_t master[kHashLen], const uint8_t h3[kHashLen], TrafficSecrets* t);
// The next generation of an application traffic secret, in place ("traffic upd").
void next_traffic_secret(uint8_t secret[kHashLen]);
// Key and IV of one traffic secret.
void traffic_key_iv(const uint8_t secret[kHashLen], uint8_t key[kKeyLen], uint8_t iv[kIvLen]);
// verify_data of a Finished message under a handshake traffic secret.
void finished_verify_data(const uint8_t traffic_secret[kHashLen], const uint8_t transcript[kHashLen],
                          uint8_t out[kHashLen]);

// Compares without an early exit, for binders, Finished messages and MACs.
bool equal_ct(const uint8_t* a, const uint8_t* b, size_t len);
// Clears a secret so that the compiler cannot drop the store.
void wipe(void* p, size_t len);

}  // namespace vrell
