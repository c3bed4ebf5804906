/*
 * Checks the elliptic-curve, HMAC and record-protection code against recorded answers and tries
 * out an identity module, printing values along the way so that a failure can be located from the
 * output. The known-answer tests turn hexadecimal text into byte vectors, run the primitive and
 * compare whole vectors. Small helpers wrap the key calls and return an empty vector on failure,
 * which the comparison with a recorded answer then reports as a mismatch. crypto_self_test runs
 * four of these tests and folds their results into one. The module exercise stands apart: it needs
 * a device that is selected, opened, asked for a binder, then for a derivation, and finally
 * closed.
 */
#include "vrell/self_tests.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/hex.h"
#include "vrell/ecc_key.h"
#include "vrell/key_schedule.h"
#include "vrell/random.h"
#include "vrell/record.h"
#include "vrell/testvectors.h"

namespace vrell {
namespace {

// The seven cases of RFC 4231, case 5 in full (not truncated to 128 bits).
const char* const kHmacExpected[7] = {"B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7",
                                      "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843",
                                      "773EA91E36800E46854DB8EBD09181A72959098B3EF8C122D9635514CED565FE",
                                      "82558A389A443C0EA4CC819899F2083A85F0FAA3E578F8077A2E3FF46729665B",
                                      "A3B6167473100EE06E0C796C2955552BFA6F7C0A6A8AEF8B93F860AAB0CD20C5",
                                      "60E431591EE0B67F0D8A26AACBF5B77F8E0BC6213728C5140546040F0EE37F54",
                                      "9B09FFA71B942FCB27635FBCD5B0E944BFDC63644F0713938A7F51535C3A35E2"};

// The last line may be shorter: 70 bytes would print as 32, 32 and 6. Zero bytes print nothing.
void print_lines_of_32(const uint8_t* p, size_t n) {
    for (size_t at = 0; at < n; at += 32)
        std::printf("%s\n", brix::bytes_to_hex(p + at, n - at < 32 ? n - at : 32).c_str());
}

// The buffer is sized for two digits per byte and then cut to the count the decoder returns, so
// callers that need a fixed length test size() before handing out the pointer.
std::vector<uint8_t> unhex(const char* text) {
    std::vector<uint8_t> out(std::strlen(text) / 2);
    out.resize(brix::hex_to_bytes(text, out.data(), out.size()));
    return out;
}

// A recorded private scalar or public point, as hexadecimal text.
bool load_private(EccKey& key, const char* scalar_hex, int curve) {
    // The key loader receives a bare pointer without a length, so the size test has to come first;
    // a short scalar would otherwise be read past its end.
    std::vector<uint8_t> scalar = unhex(scalar_hex);
    return scalar.size() == kScalarLen && key.load_private(scalar.data(), curve);
}
bool load_point(EccKey& key, const char* point_hex) {
    // Same size test as for the scalar. Points are loaded on P-256 here, since the recorded peers
    // are used for the two P-256 shared secrets and not for secp256k1.
    std::vector<uint8_t> point = unhex(point_hex);
    return point.size() == kPointLen && key.load_point(point.data(), ECC_SECP256R1);
}

// An empty vector stands for failure, so callers can compare with the expected point without a
// separate error path.
std::vector<uint8_t> public_point(EccKey& key) {
    uint8_t out[kPointLen];
    return key.public_point(out) ? std::vector<uint8_t>(out, out + kPointLen) : std::vector<uint8_t>();
}

std::vector<uint8_t> shared_secret(EccKey& mine, EccKey& peer) {
    uint8_t out[32];
    // Needs a private key in the first argument and a public point in the second. A failed
    // agreement gives an empty vector.
    if (!mine.shared_secret(peer, out)) return {};
    std::vector<uint8_t> v(out, out + sizeof out);
    wipe(out, sizeof out);
    return v;
}

bool verifies(EccKey& key, const std::vector<uint8_t>& sig, const std::vector<uint8_t>& digest) {
    return key.verify(sig.data(), sig.size(), digest.data(), digest.size());
}

// One signature round on a curve: OpenSSL's recorded signature must verify, a fresh
// one must verify, and the same fresh one must not verify over another digest.
bool signature_round(EccKey& key, const std::vector<uint8_t>& recorded, const std::vector<uint8_t>& digest) {
    uint8_t sig[80];
    // The three conditions run left to right: the digest must be 32 bytes, the recorded signature
    // must verify, and then a new one is made. A failure in any of them leaves len negative and
    // ends the round.
    int len = digest.size() == 32 && verifies(key, recorded, digest) ? key.sign(digest.data(), sig, sizeof sig) : -1;
    if (len < 0) return false;
    std::vector<uint8_t> fresh(sig, sig + len), other = digest;
    // Flipping one bit is enough to make a different digest. The access is in range because a
    // digest that is not 32 bytes long has already ended the round.
    other[0] ^= 0x01;
    return verifies(key, fresh, digest) && !verifies(key, fresh, other);
}

void print_dump_line(const char* label, const std::vector<uint8_t>& v) {
    std::printf("%s%s\n", label, brix::bytes_to_hex(v.data(), v.size()).c_str());
}

// One recorded record: the inner plaintext and the expected ciphertext and tag.
struct AeadCase {
    const char *plain, *cipher, *tag;
};

}  // namespace

// Stops at the first failure, because later steps reuse earlier keys: k0 is checked through its
// public point, then used for a shared secret and for the P-256 signature round.
int ecc_self_test() {
    if (shared_rng() == nullptr) return -1;
    // A fresh key pair, exported.
    EccKey fresh;
    if (!fresh.generate()) return -1;
    std::vector<uint8_t> pub = public_point(fresh);
    if (pub.size() != kPointLen) return -1;
    // This point differs from run to run, so it is shown and its length checked, but there is no
    // recorded value to compare it with.
    print_dump("Pub", pub.data(), pub.size());
    // Known answers: the public point of recorded key 0 and two shared secrets.
    EccKey k0, k2, p0, p1;
    if (!load_private(k0, tv::kKey0, ECC_SECP256R1) || !load_private(k2, tv::kKey2, ECC_SECP256R1) ||
        !load_point(p1, tv::kPub1) || !load_point(p0, tv::kPub0))
        return -1;
    std::vector<uint8_t> pub1 = public_point(k0);
    print_dump("Pub1", pub1.data(), pub1.size());
    // Confirms that the private key k0 and the recorded point kPub0 belong together before either
    // is used in a key agreement.
    if (pub1 != unhex(tv::kPub0)) return -1;
    std::vector<uint8_t> dh1 = shared_secret(k0, p1);
    print_dump("DH1", dh1.data(), dh1.size());
    if (dh1 != unhex(tv::kDh1)) return -1;
    std::vector<uint8_t> dh2 = shared_secret(k2, p0);
    print_dump("DH2", dh2.data(), dh2.size());
    if (dh2 != unhex(tv::kDh2)) return -1;
    // Signatures on P-256 with key 0 and on secp256k1 with a fixed key.
    const std::vector<uint8_t> digest = unhex(tv::kDigest);
    if (!signature_round(k0, unhex(tv::kP256Signature), digest)) {
        std::printf("ECC sign/verify P-256 failed\n");
        return -1;
    }
    EccKey k1;
    if (!load_private(k1, tv::kK1Key, ECC_SECP256K1) || !signature_round(k1, unhex(tv::kK1Signature), digest)) {
        std::printf("ECC sign/verify secp256k1 failed\n");
        return -1;
    }
    std::printf("ECC Tests OK\n");
    return 0;
}

int ccm_self_test() {
    std::vector<uint8_t> key = unhex(tv::kCcmKey), iv = unhex(tv::kCcmIv), plain = unhex(tv::kCcmPlain);
    std::vector<uint8_t> want = unhex(tv::kCcmCipher), want_tag = unhex(tv::kCcmTag);
    RecordCipher seal, open;
    const size_t n = plain.size();
    // The record header's length counts ciphertext plus tag, high byte first: a total of 300 is
    // 0x012C and gives the bytes 01 2C. The same header goes to seal and to open, since TLS 1.3
    // authenticates it along with the data.
    const uint8_t header[kHeaderLen] = {0x17, 0x03, 0x03, static_cast<uint8_t>((n + kTagLen) >> 8),
                                        static_cast<uint8_t>(n + kTagLen)};
    // Both buffers have room for the tag: rec receives ciphertext and tag in one piece, and back
    // is cut to the returned plaintext length after opening.
    std::vector<uint8_t> rec(n + kTagLen), back(n + kTagLen);
    if (seal.init(key.data(), iv.data(), kSuiteCcm) != 0 || seal.seal(plain.data(), n, rec.data(), header) < 0) {
        std::printf("Encryption Error\n");
        return -1;
    }
    std::vector<uint8_t> got(rec.begin(), rec.begin() + static_cast<long>(n)),
        tag(rec.begin() + static_cast<long>(n), rec.end());
    print_dump_line("EncryptCCM: ", got);
    print_dump_line("Should be ", want);
    print_dump_line("tag: ", tag);
    print_dump_line("Should be ", want_tag);
    // A second cipher object does the opening, so it starts from its own fresh state instead of
    // the one that sealing has already advanced. A failed init is treated like a failed open.
    int m =
        open.init(key.data(), iv.data(), kSuiteCcm) == 0 ? open.open(header, rec.size(), rec.data(), back.data()) : -1;
    if (m < 0) {
        std::printf("Decryption Error\n");
        return -1;
    }
    back.resize(static_cast<size_t>(m));
    print_dump_line("DecryptCCM: ", back);
    print_dump_line("Should be ", plain);
    // Mismatches are judged here, after the values and their expected counterparts have been
    // printed.
    return got == want && tag == want_tag && back == plain ? 0 : -1;
}

int gcm_self_test() {
    std::vector<uint8_t> key = unhex(tv::kGcmKey), iv = unhex(tv::kGcmIv);
    const AeadCase cases[2] = {{tv::kGcmPlain0, tv::kGcmCipher0, tv::kGcmTag0},
                               {tv::kGcmPlain1, tv::kGcmCipher1, tv::kGcmTag1}};
    // One sealing and one opening object serve both cases. Their record sequence numbers advance
    // together, so the second case checks the nonce for number 1; initialising again inside the
    // loop or swapping the cases would break the expected values.
    RecordCipher seal, open;
    if (seal.init(key.data(), iv.data(), kSuiteGcm) != 0 || open.init(key.data(), iv.data(), kSuiteGcm) != 0) {
        std::printf("Encryption Error\n");
        return -1;
    }
    int rc = 0;
    for (const AeadCase& c : cases) {
        std::vector<uint8_t> plain = unhex(c.plain);
        const size_t n = plain.size();
        const uint8_t header[kHeaderLen] = {0x17, 0x03, 0x03, static_cast<uint8_t>((n + kTagLen) >> 8),
                                            static_cast<uint8_t>(n + kTagLen)};
        std::vector<uint8_t> rec(n + kTagLen), back(n + kTagLen);
        if (seal.seal(plain.data(), n, rec.data(), header) < 0) {
            std::printf("Encryption Error\n");
            return -1;
        }
        std::vector<uint8_t> got(rec.begin(), rec.begin() + static_cast<long>(n)),
            tag(rec.begin() + static_cast<long>(n), rec.end());
        print_dump_line("EncryptGCM: ", got);
        print_dump_line("tag: ", tag);
        int m = open.open(header, rec.size(), rec.data(), back.data());
        if (m < 0) {
            std::printf("Decryption Error\n");
            return -1;
        }
        back.resize(static_cast<size_t>(m));
        print_dump_line("DecryptGCM: ", back);
        // A wrong value marks the test as failed but lets the loop go on to the next record,
        // whereas a seal or open error above ends it at once.
        if (got != unhex(c.cipher) || tag != unhex(c.tag) || back != plain) rc = -1;
    }
    return rc;
}

int crypto_self_test() {
    // Every part runs even after a failure, so that all of them are printed.
    int rc = ecc_self_test();
    // The |= evaluates its right side whatever rc holds, unlike a short-circuiting ||. Results are
    // 0 or -1, and 0 | -1 is -1, so one failure stays visible to the end.
    rc |= hmac_self_test();
    rc |= ccm_self_test();
    rc |= gcm_self_test();
    return rc == 0 ? 0 : -1;
}

int hmac_self_test() {
    // 131 bytes exceed SHA-256's 64-byte block, so HMAC has to hash this key first.
    const std::string long_key(131, '\xaa');
    const uint8_t k4[25] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
    struct Case {
        std::string key, data;
    } cases[7] = {
        {std::string(20, '\x0b'), "Hi There"},
        {"Jefe", "what do ya want for nothing?"},
        {std::string(20, '\xaa'), std::string(50, '\xdd')},
        {std::string(reinterpret_cast<const char*>(k4), sizeof k4), std::string(50, '\xcd')},
        {std::string(20, '\x0c'), "Test With Truncation"},
        {long_key, "Test Using Larger Than Block-Size Key - Hash Key First"},
        {long_key,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm."},
    };
    int rc = 0;
    std::printf("Tests HMAC\n");
    for (const Case& c : cases) {
        uint8_t out[kHashLen];
        hmac_sha256(reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size(),
                    reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), out);
        std::string got = brix::bytes_to_hex(out, kHashLen);
        std::printf("%s\n", got.c_str());
        // The index comes from the element's address, so the loop must bind by reference; a copy
        // would not lie inside the array. The third case gives 2 and is compared with
        // kHmacExpected[2]. The comparison is on text, so letter case counts.
        if (got != kHmacExpected[&c - cases]) rc = -1;
    }
    std::printf("Should be\n");
    for (const char* e : kHmacExpected) std::printf("%s\n", e);
    return rc;
}

int im_self_test(ImDevice& im, int hw, const std::string& aid_hex, const std::string& pin) {
    if (im.select_at_start(aid_hex) != 0 || im.open(aid_hex, pin) != 0) {
        std::printf("IM_open error\n");
        return -1;
    }
    // A module that relays APDUs takes the single byte; the text commands of HW 100
    // and up carry exactly 32 bytes, so those get the byte 32 times.
    uint8_t in[kHashLen];
    std::memset(in, 0x01, sizeof in);
    // HW 1 sends one byte, HW 144 sends 32.
    const size_t in_len = hw >= 100 ? sizeof in : 1;
    if (hw >= 100) std::printf("HW %d: binder and derive take 32 bytes, sent 32 bytes of 01\n", hw);
    uint8_t out[kHashLen];
    int rc = 0;
    if (im.binder(in, in_len, out) != 0) {
        std::printf("IM_Finished error\n");
        rc = -1;
    }
    if (rc == 0 && im.derive(in, in_len, out) != 0) {
        std::printf("IM_derive error\n");
        rc = -1;
    }
    // The binder and the derived value are secrets and are not printed; success is judged by the
    // return codes alone.
    wipe(out, sizeof out);
    if (rc == 0 && hw < 100) {
        const uint8_t label[3] = {'a', 'b', 'c'};
        uint8_t value[kImResponseRoom];
        // Asks for the label value with P1 0 and then 1, leaving the loop at the first failure.
        for (uint8_t p1 = 0; p1 <= 1 && rc == 0; ++p1) {
            int n = im_label(im, p1, label, value, sizeof value);
            if (n < 0) {
                std::printf("IM_label error\n");
                rc = -1;
            }
        }
        uint8_t digest[kHashLen], sig[kImResponseRoom];
        std::memset(digest, 0x5A, sizeof digest);
        // Skipped when a label failed; n is then -1, which also keeps the print below from
        // running.
        int n = rc == 0 ? im_sign(im, kImSigningKey, digest, sig, sizeof sig) : -1;
        if (rc == 0 && n < 0) {
            std::printf("IM_sign error\n");
            rc = -1;
        }
        // At most 64 bytes are shown: a 70-byte signature prints two full lines and its last 6
        // bytes are left out.
        if (n > 0) print_lines_of_32(sig, n < 64 ? static_cast<size_t>(n) : 64);
    }
    // Reached after a failed step as well, so a module that was opened is closed again.
    im.close();
    return rc;
}

}  // namespace vrell
