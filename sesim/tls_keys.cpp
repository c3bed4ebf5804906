/*
 * Derives TLS 1.3 secrets with SHA-256, up to the handshake secret, and performs ECDSA signing and
 * ECDH with an elliptic curve key held in OpenSSL. The schedule runs in one direction: an early
 * secret, made with or without a PSK, yields a salt, and handshake_secret mixes that salt with an
 * ECDH result. DeviceKey has to be filled by generate or load first; until then signing and ECDH
 * return nothing. Failed key operations are reported as false or as empty bytes, so callers must
 * check for emptiness before using a result.
 */
#include "sesim/tls_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

namespace sesim {

namespace {

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Serves as the HMAC key of the first extract step and also as its input when there is no PSK.
const Bytes kZeros(32, 0);

// Takes a finished transcript hash, not the messages. For an empty transcript the caller passes
// the SHA-256 of no data, which differs from an empty context.
Bytes derive_secret(const Bytes& secret, const std::string& label, const Bytes& hash) {
    return hkdf_expand_label(secret, label, hash, 32);
}

Bytes read_public(EVP_PKEY* key) {
    Bytes out(65);
    size_t len = 0;
    // An uncompressed point on a 256-bit curve takes 1 + 32 + 32 = 65 bytes. The length check
    // turns away any other encoding, such as a 33-byte compressed point.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1 || len != 65)
        return {};
    return out;
}

}  // namespace

Bytes sha256(const Bytes& data) {
    Bytes out(32);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Bytes hmac_sha256(const Bytes& key, const Bytes& msg) {
    Bytes out(32);
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len);
    return out;
}

// Builds the HkdfLabel structure and runs a single HMAC over it, which is why length must not
// exceed 32. With label "derived", a 32-byte hash and length 32, info is 00 20, 0D, the 13
// characters of "tls13 derived", 20, the hash and 01: 50 bytes, as reserved.
Bytes hkdf_expand_label(const Bytes& secret, const std::string& label, const Bytes& context, size_t length) {
    std::string full = "tls13 " + label;
    Bytes info;
    info.reserve(4 + full.size() + context.size() + 1);
    info.push_back(static_cast<uint8_t>(length >> 8));
    info.push_back(static_cast<uint8_t>(length));
    info.push_back(static_cast<uint8_t>(full.size()));
    for (char ch : full) info.push_back(static_cast<uint8_t>(ch));
    info.push_back(static_cast<uint8_t>(context.size()));
    for (uint8_t b : context) info.push_back(b);
    // Block counter of HKDF-Expand. The first block is also the last one here, so no loop follows.
    info.push_back(0x01);
    Bytes out = hmac_sha256(secret, info);
    out.resize(length);
    return out;
}

// The label "ext binder" marks an external PSK; a resumption PSK would need another label and give
// other binders. Note the two kinds of empty input: the derive steps take the hash of nothing,
// while "finished" takes a context of zero length.
PskSchedule psk_schedule(const Bytes& psk) {
    Bytes empty_hash = sha256({});
    Bytes early = hmac_sha256(kZeros, psk);
    Bytes binder_key = derive_secret(early, "ext binder", empty_hash);
    return {hkdf_expand_label(binder_key, "finished", {}, 32), derive_secret(early, "derived", empty_hash)};
}

Bytes early_derived_without_psk() {
    Bytes early = hmac_sha256(kZeros, kZeros);
    return derive_secret(early, "derived", sha256({}));
}

// This is HKDF-Extract: the salt is the HMAC key and the shared secret the message. Swapping the
// two would give a secret the peer does not share.
Bytes handshake_secret(const Bytes& early_derived, const Bytes& shared) {
    return hmac_sha256(early_derived, shared);
}

// Borrows both keys and frees neither. The first derive call only asks for the buffer size; the
// second writes the secret and sets the length actually used.
Bytes ecdh_shared(EVP_PKEY* mine, EVP_PKEY* peer) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return {};
    Bytes out(len);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return {};
    out.resize(len);
    return out;
}

bool DeviceKey::generate() {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve_));
    if (!key_) return false;
    public_ = read_public(key_.get());
    return public_.size() == 65;
}

// Members change only after every step has succeeded, so a failed load leaves the previous key and
// public point as they were.
bool DeviceKey::load(const Bytes& priv) {
    if (priv.size() != 32) return false;
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(OBJ_sn2nid(curve_)),
                                                              EC_GROUP_free);
    std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> d(BN_bin2bn(priv.data(), 32, nullptr), BN_clear_free);
    // A valid scalar lies between 1 and the group order minus 1; zero or anything larger is
    // refused rather than reduced.
    if (!group || !d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return false;
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), EC_POINT_free);
    Bytes pub(65);
    // With no second point given, this multiplies the curve's generator by d, which yields the
    // public point to import next to the private scalar.
    if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr) != 65)
        return false;
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1)
        return false;
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return false;
    // From here key_ owns the new object, and a key held before is freed.
    key_.reset(key);
    public_ = pub;
    return true;
}

// Signs the digest as it is, without hashing it again. A DER signature varies in length, so the
// size from the first call is an upper bound and the result is cut to what the second call wrote.
Bytes DeviceKey::sign_digest(const Bytes& digest) const {
    if (!key_) return {};
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
        return {};
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) return {};
    sig.resize(len);
    return sig;
}

Bytes DeviceKey::ecdh_with_point(const Bytes& point) const {
    // The size test comes before the look at the first byte, so an empty point is never indexed.
    if (!key_ || point.size() != 65 || point[0] != 0x04) return {};
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return {};
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* peer = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &peer, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return {};
    // Ownership is taken before the curve check, so that a rejected point is still freed on
    // return.
    Pkey peer_key(peer);
    // Decoding alone does not prove the point lies on the curve.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return {};
    return ecdh_shared(key_.get(), peer);
}

}  // namespace sesim
