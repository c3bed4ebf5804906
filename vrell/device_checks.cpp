/*
 * Signs or authenticates a device by sending it text commands over an open session and decoding
 * its hexadecimal answers. Both checks read the same two items, the device's public point and the
 * signature stored over it, and both hash the point the same way, so what device_sign writes is
 * what device_auth later verifies. Authentication then asks for a second signature, tied to this
 * TLS session, to show that the device holds the matching private key.
 */
#include "vrell/device_checks.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/hex.h"
#include "vrell/ecc_key.h"
#include "vrell/performers.h"
#include "vrell/random.h"

namespace vrell {
namespace {

const char* answer(ClientSession* s) {
    return reinterpret_cast<const char*>(s->receive_area());
}

// Sends a command; the answer must be `chars` long and decode to `bytes` bytes.
// -1 transport, 0 wrong answer, 1 taken.
int fetch(ClientSession* s, const char* line, size_t chars, uint8_t* out, size_t bytes) {
    int n = remote_command(s, line, "Tx", "Rx");
    if (n < 0) return -1;
    if (static_cast<size_t>(n) != chars) return 0;
    return brix::hex_to_bytes(std::string(answer(s), static_cast<size_t>(n)), out, bytes) == bytes ? 1 : 0;
}

bool all_zero(const uint8_t* p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++) acc |= p[i];
    return acc == 0;
}

// The device key's digest: SHA-256 of X then Y.
void key_digest(const uint8_t point[65], uint8_t digest[32]) {
    sha256(point + 1, 64, digest);
}

// Loading the point also checks that it lies on the curve, so a malformed key fails here just as a
// bad signature does.
bool verify(const uint8_t* der, size_t der_len, const uint8_t digest[32], const uint8_t point[65]) {
    EccKey key;
    return key.load_point(point, ECC_SECP256K1) && key.verify(der, der_len, digest, 32);
}

// Left-pads a big-endian integer of at most 32 bytes to 32; a 33-byte one loses
// its leading zero.
bool to_32(const uint8_t* in, word32 len, uint8_t out[32]) {
    // The integers taken from a DER signature have no fixed length. A 31-byte value gets one zero
    // byte in front, so that r and s each fill exactly half of the 64-byte form.
    while (len > 32 && in[0] == 0) {
        in++;
        len--;
    }
    if (len > 32) return false;
    std::memset(out, 0, 32 - len);
    std::memcpy(out + 32 - len, in, len);
    return true;
}

}  // namespace

int device_sign(ClientSession* s) {
    uint8_t stored[64], point[65];
    // 130 characters are 128 digits for 64 bytes, plus CR LF; the point's 132 are 130 digits for
    // 65 bytes, plus CR LF.
    int r = fetch(s, "?0B\r\n", 130, stored, sizeof stored);
    if (r <= 0) return r;
    // A device without a signature answers with zeros, so a nonzero value is left alone and
    // nothing is written over it.
    if (!all_zero(stored, sizeof stored)) return kDeviceAlreadySigned;
    r = fetch(s, "?0A\r\n", 132, point, sizeof point);
    if (r <= 0) return r;
    uint8_t digest[32], priv[33];
    key_digest(point, digest);
    // The buffer has one byte to spare, so a key that is too long can show up as a count other
    // than 32.
    if (brix::hex_to_bytes(s->sign_key_hex, priv, sizeof priv) != 32) return 0;
    EccKey key;
    uint8_t der[80], rs[64], rbuf[33], sbuf[33];
    word32 rlen = sizeof rbuf, slen = sizeof sbuf;
    int der_len = key.load_private(priv, ECC_SECP256K1) ? key.sign(digest, der, sizeof der) : -1;
    bool ok = der_len > 0 && wc_ecc_sig_to_rs(der, static_cast<word32>(der_len), rbuf, &rlen, sbuf, &slen) == 0 &&
              to_32(rbuf, rlen, rs) && to_32(sbuf, slen, rs + 32);
    wipe(priv, sizeof priv);
    if (!ok) return 0;
    std::string line = "?0E" + brix::bytes_to_hex(rs, sizeof rs) + "\r\n";
    int n = remote_command(s, line.c_str(), "Tx", "Rx");
    if (n < 0) return -1;
    return std::strcmp(answer(s), "OK\r\n") == 0 ? 1 : 0;
}

int device_auth(ClientSession* s) {
    uint8_t point[65], rs[64];
    int r = fetch(s, "?0A\r\n", 132, point, sizeof point);
    if (r <= 0) return r;
    r = fetch(s, "?0B\r\n", 130, rs, sizeof rs);
    if (r <= 0) return r;
    if (all_zero(rs, sizeof rs)) return 0;  // not certified
    uint8_t der[80], digest[32], ca[66];
    word32 der_len = sizeof der;
    key_digest(point, digest);
    // The stored signature is raw r and s, while wolfCrypt verifies DER, hence the conversion
    // before the CA key is applied to the digest of the device's point.
    if (brix::hex_to_bytes(s->ca_key_hex, ca, sizeof ca) != 65 ||
        wc_ecc_rs_raw_to_sig(rs, 32, rs + 32, 32, der, &der_len) != 0 || !verify(der, der_len, digest, ca))
        return 0;

    // Possession of the device key: a signature over this session's handshake
    // secret and a fresh challenge.
    uint8_t challenge[32];
    if (random_bytes(challenge, sizeof challenge) != 0) return 0;
    std::string line = "?0C" + brix::bytes_to_hex(challenge, sizeof challenge) + "\r\n";
    int n = remote_command(s, line.c_str(), "Tx", "Rx");
    if (n < 0) return -1;
    if (std::strcmp(answer(s), "ERROR\r\n") == 0) return 0;
    uint8_t sig[80];
    size_t sig_len = brix::hex_to_bytes(std::string(answer(s), static_cast<size_t>(n)), sig, sizeof sig);
    uint8_t both[64];
    // The handshake secret ties the answer to this connection, and the random challenge makes it
    // new each time; a signature recorded in another session does not verify.
    std::memcpy(both, s->handshake_secret, 32);
    std::memcpy(both + 32, challenge, 32);
    sha256(both, sizeof both, digest);
    wipe(both, sizeof both);
    // A full buffer may mean a cut-off answer, so 80 bytes is refused. A DER signature on this
    // curve takes at most 72.
    if (sig_len == 0 || sig_len >= sizeof sig || !verify(sig, sig_len, digest, point)) return 0;
    if (!s->quiet) std::printf("Device %s is authenticated...\n", s->server_name.c_str());
    return 1;
}

}  // namespace vrell
