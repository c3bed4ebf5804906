// The identity-module applet as a PC/SC program sees it: sesim behind a real pcscd
// and its vpcd driver, every answer checked against the module's own PSK and keys.
#include <PCSC/winscard.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>

#include "sesim/tls_keys.h"
#include "tests/support/pcscd_env.h"

namespace {

using brix::test::kVirtualReader;
using sesim::Bytes;

// These values go into the module through kConfig and also into the test's own calculations, so
// both sides stay equal when one is changed.
const std::string kPskHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kKey0Hex = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const std::string kKey255Hex = "519b423d715f8b581f4fa8ee59f4771a5b44c8130b4e3eacca54a56dda72b464";

// Built when the program starts, from the strings above. Objects of one source file are
// initialised in the order of their definition, so this must stay below them.
const std::string kConfig =
    "name imvpcd01\n"
    "im_applet 010203040500\n"
    "im_psk " +
    kPskHex +
    "\n"
    "im_pin 4711\n"
    "im_pin_tries 3\n"
    "im_key 0 " +
    kKey0Hex + "\nim_key 255 " + kKey255Hex + "\n";

// The check is an EXPECT because an ASSERT cannot be used in a function that returns a value;
// after a failure the test goes on with whatever b holds.
Bytes hex(const std::string& text) {
    Bytes b;
    EXPECT_TRUE(sesim::parse_hex(text, &b)) << text;
    return b;
}

// The first argument is taken by value and extended, so the caller's command header is left as it
// was.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The public key of an uncompressed P-256 point, for checking a signature.
sesim::Pkey public_key(const Bytes& point) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // Stays null unless the import succeeds, and the returned Pkey is then empty; the caller's
    // ASSERT_TRUE catches that.
    EVP_PKEY* key = nullptr;
    if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return sesim::Pkey(key);
}

// Only a return of 1 counts as verified: 0 means a signature that does not match, a negative value
// an error. The digest is used as it is, without hashing it again.
bool verifies(EVP_PKEY* key, const Bytes& digest, const Bytes& der) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

class ImOverPcsc : public ::testing::Test {
protected:
    // GoogleTest runs TearDown even when an ASSERT here fails, which is why card_ starts at 0 and
    // is tested before the disconnect.
    void SetUp() override {
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
        ASSERT_EQ(SCardConnect(ctx_, kVirtualReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                               &protocol_),
                  SCARD_S_SUCCESS);
    }
    void TearDown() override {
        // Resetting on the way out drops the verified PIN, so a later connection does not find the
        // module unlocked.
        if (card_) SCardDisconnect(card_, SCARD_RESET_CARD);
        SCardReleaseContext(ctx_);
    }

    // The whole answer, status word included; empty when the exchange failed.
    Bytes transmit(const Bytes& cmd) {
        // The protocol header must match what SCardConnect negotiated, since both T=0 and T=1 were
        // offered.
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        // A short APDU answer has at most 256 data bytes and two status bytes, 258 in all.
        uint8_t resp[300];
        DWORD len = sizeof resp;
        if (SCardTransmit(card_, pci, cmd.data(), cmd.size(), nullptr, resp, &len) != SCARD_S_SUCCESS) return {};
        return Bytes(resp, resp + len);
    }
    // The data of an answer that must end in 90 00.
    Bytes data(const Bytes& cmd) {
        Bytes r = transmit(cmd);
        EXPECT_GE(r.size(), 2u) << sesim::to_hex(cmd);
        // The EXPECT above does not stop the function, and taking the last two bytes needs at
        // least two.
        if (r.size() < 2) return {};
        EXPECT_EQ(sesim::to_hex(Bytes(r.end() - 2, r.end())), "9000") << sesim::to_hex(cmd);
        return Bytes(r.begin(), r.end() - 2);
    }

    SCARDCONTEXT ctx_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
};

// One long test, because the card keeps its state between commands: SELECT, then VERIFY, then the
// key operations, and the reset last since it undoes both.
TEST_F(ImOverPcsc, UnlockedModuleAnswersBinderDeriveGetkeySignAndEcdh) {
    const Bytes select = hex("00A4040006010203040500");
    EXPECT_EQ(sesim::to_hex(transmit(select)), "9000");
    // Locked: no operation before VERIFY, and a wrong PIN costs one try.
    EXPECT_EQ(sesim::to_hex(transmit(hex("0084060043"))), "6982");
    EXPECT_EQ(sesim::to_hex(transmit(hex("002000000431323334"))), "63C2");
    // 34 37 31 31 is "4711", the im_pin of kConfig. It follows one wrong try, with two of the
    // three left.
    EXPECT_EQ(sesim::to_hex(transmit(hex("002000000434373131"))), "9000");

    sesim::PskSchedule schedule = sesim::psk_schedule(hex(kPskHex));
    Bytes hash(32, 0x42), shared(32, 0x24);
    EXPECT_EQ(data(cat(hex("0085000C20"), hash)), sesim::hmac_sha256(schedule.binder_finished_key, hash));
    EXPECT_EQ(data(cat(hex("0085000E20"), shared)), sesim::handshake_secret(schedule.early_derived, shared));

    // Loaded from the same private values as the module's keys, so the test can work out the
    // public points and the shared secret without asking the card.
    sesim::DeviceKey key0("prime256v1"), key255("prime256v1");
    ASSERT_TRUE(key0.load(hex(kKey0Hex)));
    ASSERT_TRUE(key255.load(hex(kKey255Hex)));
    Bytes point = data(hex("0084060043"));
    // Two head bytes, then 04, X and Y; the comparison below skips the head.
    ASSERT_EQ(point.size(), 2u + 65u);
    EXPECT_EQ(Bytes(point.begin() + 2, point.end()), key0.public_point());

    Bytes digest(32, 0x5C);
    Bytes signed_answer = data(cat(hex("0080000020"), digest));
    ASSERT_GT(signed_answer.size(), 2u + 8u);
    EXPECT_EQ(signed_answer[1], signed_answer.size() - 2);
    sesim::Pkey pub = public_key(key0.public_point());
    ASSERT_TRUE(pub);
    // The two head bytes are not part of the DER signature and must be cut off before it is
    // verified.
    EXPECT_TRUE(verifies(pub.get(), digest, Bytes(signed_answer.begin() + 2, signed_answer.end())));

    // ECDH with the ephemeral key 255 against key 0's point gives what key 0 gets
    // from key 255's point.
    EXPECT_EQ(data(cat(hex("008A01FF41"), key0.public_point())), key0.ecdh_with_point(key255.public_point()));

    // A reset locks the module again.
    DWORD proto = 0;
    // Reconnecting keeps the handle in card_, so transmit and TearDown go on using it, while the
    // card itself is reset.
    ASSERT_EQ(
        SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &proto),
        SCARD_S_SUCCESS);
    // The reset drops the selection as well as the PIN, so SELECT comes first and the 6982 is the
    // module's own answer.
    EXPECT_EQ(sesim::to_hex(transmit(select)), "9000");
    EXPECT_EQ(sesim::to_hex(transmit(hex("0084060043"))), "6982");
}

}  // namespace

// Written out instead of linking gtest_main because the environment needs kConfig. GoogleTest owns
// the environment once it is added, so it is not deleted here; its set-up runs inside
// RUN_ALL_TESTS, before the first test.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new brix::test::PcscdEnvironment(kConfig));
    return RUN_ALL_TESTS();
}
