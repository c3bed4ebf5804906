// The key schedule against values computed elsewhere: RFC 4231's HMAC cases and the
// openssl command's HKDF and TLS13-KDF.
#include "vrell/key_schedule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/vrell/oracle.h"

using brix::test::Bytes;
using brix::test::from_hex;
using brix::test::openssl_kdf;
using brix::test::to_hex;

namespace {

Bytes repeat(uint8_t b, size_t n) {
    return Bytes(n, b);
}
Bytes text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

TEST(Hmac, Rfc4231Cases) {
    struct Case {
        Bytes key, data;
        const char* mac;
    };
    Bytes key4;
    for (int i = 1; i <= 25; i++) key4.push_back(static_cast<uint8_t>(i));
    const Case cases[] = {
        {repeat(0x0b, 20), text("Hi There"), "B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7"},
        {text("Jefe"), text("what do ya want for nothing?"),
         "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843"},
        {repeat(0xaa, 20), repeat(0xdd, 50), "773EA91E36800E46854DB8EBD09181A72959098B3EF8C122D9635514CED565FE"},
        {key4, repeat(0xcd, 50), "82558A389A443C0EA4CC819899F2083A85F0FAA3E578F8077A2E3FF46729665B"},
        // Keys longer than the block are hashed first.
        {repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60E431591EE0B67F0D8A26AACBF5B77F8E0BC6213728C5140546040F0EE37F54"},
        {repeat(0xaa, 131),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
              "be hashed before being used by the HMAC algorithm."),
         "9B09FFA71B942FCB27635FBCD5B0E944BFDC63644F0713938A7F51535C3A35E2"},
    };
    for (const auto& c : cases) {
        uint8_t out[32];
        vrell::hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
        // to_hex writes capital letters, so the expected MACs must be in capitals too.
        EXPECT_EQ(to_hex(out, 32), c.mac) << "key of " << c.key.size() << " bytes";
    }
}

TEST(Hmac, KeyOfExactlyOneBlockIsNotHashed) {
    // SHA-256 works on 64-byte blocks, and HMAC hashes only keys longer than that. A length test
    // with >= in place of > would hash this key too and give another MAC, which the other key
    // lengths here would not show.
    Bytes key = repeat(0x5a, 64);
    // Input from /dev/null is the empty message that nullptr and length 0 stand for below. If
    // openssl prints nothing, want is empty and the comparison fails.
    Bytes want = openssl_kdf("mac -digest SHA256 -macopt hexkey:" + to_hex(key) + " HMAC </dev/null");
    uint8_t out[32];
    vrell::hmac_sha256(key.data(), key.size(), nullptr, 0, out);
    EXPECT_EQ(to_hex(out, 32), to_hex(want));
}

TEST(KeySchedule, EmptyHashIsSha256OfNothing) {
    EXPECT_EQ(to_hex(vrell::empty_hash(), 32), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST(KeySchedule, ExpandLabelHashesExactlyTheHkdfLabelBytes) {
    uint8_t secret[32];
    for (int i = 0; i < 32; i++) secret[i] = static_cast<uint8_t>(i * 7);
    // 00 10, 09 "tls13 key", 00, 01
    Bytes info = {0x00, 0x10, 0x09};
    for (char c : std::string("tls13 key")) info.push_back(static_cast<uint8_t>(c));
    info.push_back(0x00);
    // This is HKDF-Expand's block counter, not part of the label structure. Sixteen bytes fit in
    // one 32-byte SHA-256 output, so a single HMAC with counter 1 is the whole expansion, and its
    // first 16 bytes are the result.
    info.push_back(0x01);
    uint8_t want[32], got[16];
    vrell::hmac_sha256(secret, 32, info.data(), info.size(), want);
    vrell::hkdf_expand_label(secret, "tls13 key", 16, nullptr, 0, got);
    EXPECT_EQ(to_hex(got, 16), to_hex(want, 16));
}

TEST(KeySchedule, ExpandLabelMatchesOpensslTls13Kdf) {
    Bytes secret = from_hex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
    Bytes context = from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    struct Case {
        const char* label;
        size_t len;
        bool with_context;
    } cases[] = {{"key", 16, false},
                 {"iv", 12, false},
                 {"finished", 32, false},
                 {"derived", 32, true},
                 {"c hs traffic", 32, true}};
    for (const auto& c : cases) {
        // openssl takes the prefix and the label as separate options, while hkdf_expand_label
        // takes the joined text, such as "tls13 key". The quotes keep the spaces in 'tls13 ' and
        // 'c hs traffic' from splitting the shell's words.
        std::string args = "kdf -keylen " + std::to_string(c.len) +
                           " -kdfopt digest:SHA256 -kdfopt mode:EXPAND_ONLY -kdfopt hexkey:" + to_hex(secret) +
                           " -kdfopt 'prefix:tls13 ' -kdfopt 'label:" + c.label + "'";
        if (c.with_context) args += " -kdfopt hexdata:" + to_hex(context);
        Bytes want = openssl_kdf(args + " TLS13-KDF");
        // Stops here when the answer is empty or short, so an openssl without this KDF is not
        // reported as a wrong key.
        ASSERT_EQ(want.size(), c.len) << "openssl kdf gave nothing for " << c.label;
        uint8_t got[32];
        // The joined label is a temporary that lives until the call is over, so its c_str() stays
        // valid. got holds 32 bytes, the longest length in the table.
        vrell::hkdf_expand_label(secret.data(), (std::string("tls13 ") + c.label).c_str(), c.len,
                                 c.with_context ? context.data() : nullptr, c.with_context ? 32 : 0, got);
        EXPECT_EQ(to_hex(got, c.len), to_hex(want)) << c.label;
    }
}

// The PSK block composed step by step from openssl's HKDF and TLS13-KDF.
TEST(KeySchedule, PskBlockMatchesOpenssl) {
    Bytes psk = from_hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    std::string zeros(64, '0');
    Bytes early =
        openssl_kdf("kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt mode:EXTRACT_ONLY -kdfopt hexkey:" + to_hex(psk) +
                    " -kdfopt hexsalt:" + zeros + " HKDF");
    ASSERT_EQ(early.size(), 32u);
    // One 32-byte step of the schedule. With empty_context the context is the SHA-256 of no bytes;
    // without it the context has length zero, which is a different input and gives a different
    // secret.
    auto expand = [](const Bytes& secret, const char* label, bool empty_context) {
        std::string args =
            "kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt mode:EXPAND_ONLY -kdfopt hexkey:" + to_hex(secret) +
            " -kdfopt 'prefix:tls13 ' -kdfopt 'label:" + label + "'";
        if (empty_context) args += " -kdfopt hexdata:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
        return openssl_kdf(args + " TLS13-KDF");
    };
    Bytes derived = expand(early, "derived", true);
    // The early secret leads to the binder key, and that to the finished key with which a PSK
    // binder is computed. Only this last key is in the block.
    Bytes finished = expand(expand(early, "ext binder", true), "finished", false);
    uint8_t block[64];
    vrell::derive_psk_block(psk.data(), block);
    // The finished key fills bytes 0 to 31 of the block and the derived secret bytes 32 to 63.
    EXPECT_EQ(to_hex(block, 32), to_hex(finished));
    EXPECT_EQ(to_hex(block + 32, 32), to_hex(derived));

    // The handshake secret is HKDF-Extract salted with the early derived secret.
    Bytes shared = from_hex("aa00000000000000000000000000000000000000000000000000000000000055");
    Bytes hs =
        openssl_kdf("kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt mode:EXTRACT_ONLY -kdfopt hexkey:" + to_hex(shared) +
                    " -kdfopt hexsalt:" + to_hex(derived) + " HKDF");
    uint8_t got[32];
    // The call gets the whole block, though the expected value above depends only on its second
    // half.
    vrell::software_handshake_secret(block, shared.data(), got);
    EXPECT_EQ(to_hex(got, 32), to_hex(hs));
}

TEST(KeySchedule, ConstantTimeCompareSeesEveryByte) {
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_TRUE(vrell::equal_ct(a, b, 32));
    // The first, an inner and the last byte, so a loop that starts late or stops early is noticed.
    // Each is set back afterwards, so just one byte differs at a time.
    for (int i : {0, 17, 31}) {
        b[i] = 1;
        EXPECT_FALSE(vrell::equal_ct(a, b, 32)) << i;
        b[i] = 0;
    }
}

}  // namespace
