/*
 * Derives the handshake's secrets and keys from SHA-256 alone, in layers: HMAC over the hash, HKDF
 * extract and labelled expand over HMAC, and the named secrets on top. The chain runs from the PSK
 * block through the handshake secret to the master secret, whose application secrets yield record
 * keys and IVs. Callers hold the secrets and pass in the transcript hashes; the one thing kept
 * here is the hash of the empty string. Intermediate secrets are wiped before a function returns.
 */
#include "vrell/key_schedule.h"

#include <cstring>

#include "common/byte_writer.h"

namespace vrell {
namespace {

constexpr size_t kBlock = 64;

struct EmptyHash {
    uint8_t h[kHashLen];
    EmptyHash() { sha256(nullptr, 0, h); }
};

}  // namespace

void sha256(const uint8_t* data, size_t len, uint8_t out[kHashLen]) {
    Sha256 s;
    // With a length of zero, data is not touched and may be null, as empty_hash relies on.
    if (len > 0) s.update(data, len);
    s.finish(out);
}

const uint8_t* empty_hash() {
    // Computed on the first call, once even with several threads, and kept until the program ends;
    // callers share the pointer and must not free it.
    static const EmptyHash e;
    return e.h;
}

void hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len, uint8_t out[kHashLen]) {
    uint8_t k[kBlock] = {};
    // The key is brought to one block of 64 bytes: a longer one is replaced by its hash, a shorter
    // one is padded with zeros. A 32-byte key fills the first half of k, and one of exactly 64
    // bytes is used unchanged.
    if (key_len > kBlock)
        sha256(key, key_len, k);
    else if (key_len > 0)
        std::memcpy(k, key, key_len);
    uint8_t pad[kBlock];
    uint8_t inner[kHashLen];
    Sha256 s;
    for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x36;
    s.update(pad, kBlock);
    if (msg_len > 0) s.update(msg, msg_len);
    s.finish(inner);
    for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x5c;
    // The same object starts the outer hash, which relies on finish leaving it ready for a new
    // message.
    s.update(pad, kBlock);
    s.update(inner, kHashLen);
    s.finish(out);
    wipe(k, sizeof k);
    wipe(pad, sizeof pad);
    wipe(inner, sizeof inner);
}

void hkdf_extract(const uint8_t* salt, size_t salt_len, const uint8_t ikm[kHashLen], uint8_t out[kHashLen]) {
    hmac_sha256(salt, salt_len, ikm, kHashLen, out);
}

// Does a single HMAC round, hence the lone counter byte 0x01 and at most 32 bytes of output. The
// label is used as given, so callers write its "tls13 " prefix themselves. For "tls13 derived"
// with a hash as context, info is 2 + 1 + 13 + 1 + 32 + 1 = 50 bytes.
void hkdf_expand_label(const uint8_t secret[kHashLen], const char* label, size_t length, const uint8_t* context,
                       size_t context_len, uint8_t* out) {
    // Labels are the fixed strings of this program and contexts are hashes, so the
    // HkdfLabel never passes 2 + 1 + 255 + 1 + 32 + 1 bytes.
    uint8_t info[2 + 1 + 255 + 1 + kHashLen + 1];
    size_t label_len = std::strlen(label);
    if (label_len > 255) label_len = 255;
    if (context_len > kHashLen) context_len = kHashLen;
    // Asking for more than 32 bytes would leave the rest of out unwritten, so callers must stay
    // within kHashLen.
    if (length > kHashLen) length = kHashLen;
    brix::ByteWriter w(info, sizeof info);
    brix::ByteWriter label_part, context_part;
    // Fits by the bounds above, so the writes cannot be refused.
    [[maybe_unused]] const bool fits =
        w.add_u16(static_cast<uint16_t>(length)) && w.add_u8_prefixed(&label_part) &&
        label_part.add_bytes(label, label_len) && label_part.close() && w.add_u8_prefixed(&context_part) &&
        context_part.add_bytes(context, context_len) && context_part.close() && w.add_u8(0x01);
    uint8_t t[kHashLen];
    hmac_sha256(secret, kHashLen, info, w.written(), t);
    std::memcpy(out, t, length);
    wipe(t, sizeof t);
}

void derive_secret(const uint8_t secret[kHashLen], const char* label, const uint8_t hash[kHashLen],
                   uint8_t out[kHashLen]) {
    hkdf_expand_label(secret, label, kHashLen, hash, kHashLen, out);
}

// The block's first 32 bytes are the binder's finished key, the next 32 the salt for the handshake
// secret. software_binder and software_handshake_secret each read one half, so neither needs the
// PSK itself.
void derive_psk_block(const uint8_t psk[kHashLen], uint8_t block[kPskBlockLen]) {
    const uint8_t zeros[kHashLen] = {};
    uint8_t early[kHashLen];
    uint8_t binder_key[kHashLen];
    hkdf_extract(zeros, kHashLen, psk, early);
    derive_secret(early, "tls13 derived", empty_hash(), block + kHashLen);
    derive_secret(early, "tls13 ext binder", empty_hash(), binder_key);
    hkdf_expand_label(binder_key, "tls13 finished", kHashLen, nullptr, 0, block);
    wipe(early, sizeof early);
    wipe(binder_key, sizeof binder_key);
}

void software_binder(const uint8_t block[kPskBlockLen], const uint8_t hello_hash[kHashLen], uint8_t out[kHashLen]) {
    hmac_sha256(block, kHashLen, hello_hash, kHashLen, out);
}

void software_handshake_secret(const uint8_t block[kPskBlockLen], const uint8_t shared[kHashLen],
                               uint8_t out[kHashLen]) {
    hkdf_extract(block + kHashLen, kHashLen, shared, out);
}

void derive_handshake_secrets(const uint8_t hs[kHashLen], const uint8_t h1[kHashLen], TrafficSecrets* t,
                              uint8_t master[kHashLen]) {
    derive_secret(hs, "tls13 c hs traffic", h1, t->client_handshake);
    derive_secret(hs, "tls13 s hs traffic", h1, t->server_handshake);
    uint8_t derived2[kHashLen];
    const uint8_t zeros[kHashLen] = {};
    // The master secret depends on the handshake secret but not on h1: its salt is derived over
    // the empty hash, and zeros stand in for new key material.
    derive_secret(hs, "tls13 derived", empty_hash(), derived2);
    hkdf_extract(derived2, kHashLen, zeros, master);
    wipe(derived2, sizeof derived2);
}

void derive_application_secrets(const uint8_t master[kHashLen], const uint8_t h3[kHashLen], TrafficSecrets* t) {
    derive_secret(master, "tls13 c ap traffic", h3, t->client_application);
    derive_secret(master, "tls13 s ap traffic", h3, t->server_application);
}

// Replaces the secret in place, so the previous one is gone afterwards. Keys and IVs made from it
// stay as they are until traffic_key_iv is run again.
void next_traffic_secret(uint8_t secret[kHashLen]) {
    uint8_t next[kHashLen];
    hkdf_expand_label(secret, "tls13 traffic upd", kHashLen, nullptr, 0, next);
    std::memcpy(secret, next, kHashLen);
    wipe(next, sizeof next);
}

void traffic_key_iv(const uint8_t secret[kHashLen], uint8_t key[kKeyLen], uint8_t iv[kIvLen]) {
    hkdf_expand_label(secret, "tls13 key", kKeyLen, nullptr, 0, key);
    hkdf_expand_label(secret, "tls13 iv", kIvLen, nullptr, 0, iv);
}

// The traffic secret must be that of the side whose Finished is made or checked; the client uses
// the server's to check and its own to send.
void finished_verify_data(const uint8_t traffic_secret[kHashLen], const uint8_t transcript[kHashLen],
                          uint8_t out[kHashLen]) {
    uint8_t finished_key[kHashLen];
    hkdf_expand_label(traffic_secret, "tls13 finished", kHashLen, nullptr, 0, finished_key);
    hmac_sha256(finished_key, kHashLen, transcript, kHashLen, out);
    wipe(finished_key, sizeof finished_key);
}

bool equal_ct(const uint8_t* a, const uint8_t* b, size_t len) {
    uint8_t diff = 0;
    // Differences are gathered without an early exit, so the time taken does not show where the
    // first one lies. 0x12 against 0x13 leaves 0x01 in diff, which later equal bytes cannot clear.
    for (size_t i = 0; i < len; i++) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

void wipe(void* p, size_t len) {
    // Writing through volatile keeps the compiler from dropping the zeroing of a buffer that is
    // not read again.
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (len-- > 0) *v++ = 0;
}

}  // namespace vrell
