/*
 * Drives an ImApplet through an Engine with command APDUs written in hexadecimal, and compares the
 * answers with values worked out beside it from the same PSK or public points. The fixture powers
 * the engine and selects the applet, since the commands are meant for the selected applet. State
 * carries from one command to the next inside a test: the verified PIN opens the key operations, a
 * wrong PIN or a power-on closes them. Each test therefore starts from SetUp's locked, selected
 * state and sends VERIFY itself when it needs the keys.
 */
#include "sesim/im_applet.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "sesim/engine.h"

namespace sesim {
namespace {

// SELECT by name with a six-byte AID. SetUp leaves cfg.aid alone, so this has to match the default
// AID of ImAppletConfig.
const char* const kSelect = "00A4040006010203040500";

class ImAppletTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImAppletConfig cfg;
        cfg.psk = Bytes(32, 0x11);
        cfg.pin = {'1', '2', '3', '4'};
        auto applet = std::make_unique<ImApplet>(cfg);
        // Taken before the unique_ptr is handed over; afterwards im_ is a borrowed pointer for
        // reading public points, and nothing here deletes it.
        im_ = applet.get();
        ASSERT_TRUE(im_->ready());
        engine_.add_applet(std::move(applet));
        engine_.power_on();
        EXPECT_EQ(tx(kSelect), "9000");
    }

    // The answer comes back with its status word as the last four digits. "FAIL" holds letters
    // that are not hexadecimal, so a failed exchange cannot equal an expected answer.
    std::string tx(const std::string& hex) {
        Bytes cmd, resp;
        EXPECT_TRUE(parse_hex(hex, &cmd)) << hex;
        if (!engine_.transmit(cmd, &resp)) return "FAIL";
        return to_hex(resp);
    }
    // Requires 9000 and cuts it off, so that callers compare sizes and contents of the data alone.
    Bytes data_of(const std::string& hex) {
        Bytes resp;
        EXPECT_TRUE(parse_hex(tx(hex), &resp));
        EXPECT_GE(resp.size(), 2u);
        EXPECT_EQ(to_hex(Bytes(resp.end() - 2, resp.end())), "9000") << hex;
        resp.resize(resp.size() - 2);
        return resp;
    }

    Engine engine_{CardConfig{}};
    ImApplet* im_ = nullptr;
};

// The try counter falls with each wrong PIN, a right one restores it, and a command
// of the wrong length for its P2 is refused without costing a try.
TEST_F(ImAppletTest, PinGuardsTheKeysAndCountsTries) {
    // The order matters, as each expected status depends on the tries left by the steps before.
    // 63Cx carries that count in its last digit: 3, 2, still 2 after the malformed ones, back to 3
    // with the right PIN, then 2, 1, and 6983 instead of 63C0 at zero.
    struct Step {
        const char* cmd;
        const char* expect;
    } steps[] = {
        {"0084060043", "6982"},                  // locked
        {"0020000000", "63C3"},                  // tries left
        {"002000000431323335", "63C2"},          // wrong
        {"00200001043132333400000000", "6700"},  // P2 01 wants 8 characters
        {"002000010431323334", "6700"},
        {"0020000000", "63C2"},  // no try spent on the malformed ones
        {"002000000431323334", "9000"},
        {"0020000000", "9000"},
        {"002000000431323335", "63C2"},  // counter restored, then spent again
        {"0084060043", "6982"},          // a wrong PIN locks again
        {"002000000431323336", "63C1"},
        {"002000000431323337", "6983"},
        {"002000000431323334", "6983"},  // blocked even for the right PIN
    };
    for (const Step& s : steps) EXPECT_EQ(tx(s.cmd), s.expect) << s.cmd;
}

// A second applet joins the running engine under its own AID, and SELECT moves to it. The four
// characters "abcd" have the right length for P2 00, so they count as a wrong PIN and cost a try,
// although this PIN has eight characters.
TEST_F(ImAppletTest, EightCharacterPinUsesP2One) {
    ImAppletConfig cfg;
    cfg.aid = {0xA0, 0x01};
    cfg.psk = Bytes(32, 0x22);
    cfg.pin = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    engine_.add_applet(std::make_unique<ImApplet>(cfg));
    EXPECT_EQ(tx("00A4040002A001"), "9000");
    EXPECT_EQ(tx("002000000461626364"), "63C2");
    EXPECT_EQ(tx("00200001086162636465666768"), "9000");
    // 67 bytes (Le 43) are a two-byte head and the 65-byte uncompressed point.
    EXPECT_EQ(data_of("0084060043").size(), 67u);
}

TEST_F(ImAppletTest, ResetForgetsTheVerifiedPin) {
    EXPECT_EQ(tx("002000000431323334"), "9000");
    engine_.power_on();
    // Selected again so that the 6982 below speaks for the lost PIN and not for a missing
    // selection.
    EXPECT_EQ(tx(kSelect), "9000");
    EXPECT_EQ(tx("0084060043"), "6982");
}

TEST_F(ImAppletTest, BinderAndDerivationFollowThePsk) {
    ASSERT_EQ(tx("002000000431323334"), "9000");
    // The expected values come from the same PSK as in SetUp, 32 bytes of 0x11; change both
    // together.
    PskSchedule s = psk_schedule(Bytes(32, 0x11));
    Bytes hash(32, 0x5A);
    EXPECT_EQ(to_hex(data_of("0085000C20" + to_hex(hash))), to_hex(hmac_sha256(s.binder_finished_key, hash)));
    EXPECT_EQ(to_hex(data_of("0085000E20" + to_hex(hash))), to_hex(handshake_secret(s.early_derived, hash)));
    // A single byte is taken as it is: Lc gives the length.
    EXPECT_EQ(to_hex(data_of("0085000C0107")), to_hex(hmac_sha256(s.binder_finished_key, {0x07})));
    // With P2 0B, P1 picks one of two labels, 00 or 01, and the same three bytes must give
    // different results. Two bytes are a wrong length, and P1 02 is refused.
    Bytes l0 = data_of("0085000B03414243"), l1 = data_of("0085010B03414243");
    EXPECT_EQ(l0.size(), 32u);
    EXPECT_NE(to_hex(l0), to_hex(l1));
    EXPECT_EQ(tx("0085000B024142"), "6700");
    EXPECT_EQ(tx("0085020B03414243"), "6B00");
}

TEST_F(ImAppletTest, EcdhGetKeyAndSignUseTheNumberedKeys) {
    ASSERT_EQ(tx("002000000431323334"), "9000");
    // P2 is the key number here, FF for key 255; the 07 further down names a key that does not
    // exist.
    Bytes got = data_of("008406FF43");
    ASSERT_EQ(got.size(), 67u);
    EXPECT_EQ(got[2], 0x04);
    EXPECT_EQ(to_hex(Bytes(got.begin() + 2, got.end())), to_hex(im_->public_point(255)));
    EXPECT_NE(to_hex(im_->public_point(0)), to_hex(im_->public_point(255)));

    DeviceKey peer("prime256v1");
    ASSERT_TRUE(peer.generate());
    Bytes shared = data_of("008A01FF41" + to_hex(peer.public_point()));
    EXPECT_EQ(to_hex(shared), to_hex(peer.ecdh_with_point(im_->public_point(255))));

    Bytes off_curve = peer.public_point();
    // Byte 64 is the last byte of Y. X stays the same, so the changed Y no longer fits the curve
    // equation, while length and leading 04 remain right: the refusal is 6A80 and not 6700.
    off_curve[64] ^= 0x01;
    EXPECT_EQ(tx("008A01FF41" + to_hex(off_curve)), "6A80");
    EXPECT_EQ(tx("008A01FF40" + to_hex(Bytes(peer.public_point().begin(), peer.public_point().end() - 1))), "6700");
    EXPECT_EQ(tx("008A010741" + to_hex(peer.public_point())), "6A88");  // no key 7
    EXPECT_EQ(tx("0084060743"), "6A88");

    Bytes digest(32, 0x33);
    Bytes signed_answer = data_of("0080000020" + to_hex(digest));
    ASSERT_GT(signed_answer.size(), 8u);
    // The second byte of the head counts the DER signature that follows it.
    EXPECT_EQ(signed_answer[1], signed_answer.size() - 2);
    // Verified with the public point of key 0, wrapped as a P-256 SubjectPublicKeyInfo.
    Bytes spki;
    ASSERT_TRUE(parse_hex("3059301306072A8648CE3D020106082A8648CE3D030107034200", &spki));
    Bytes pub = im_->public_point(0);
    spki.insert(spki.end(), pub.begin(), pub.end());
    // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it gets this separate
    // one.
    const uint8_t* p = spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    ASSERT_NE(key, nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
    // No digest is set on the context, so OpenSSL takes the 32 bytes as the finished hash, just as
    // the applet was given them.
    EXPECT_EQ(EVP_PKEY_verify(ctx, signed_answer.data() + 2, signed_answer.size() - 2, digest.data(), 32), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
}

}  // namespace
}  // namespace sesim
