// sesim's TLS application driven the way the relay drives it: records in INS D8
// chunks, answers fetched on 9F xx, checked against OpenSSL's own view of the
// handshake.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <sstream>

#include "common/hex.h"
#include "sesim/config.h"
#include "sesim/engine.h"
#include "sesim/tls_keys.h"
#include "tests/relay/tls_client.h"

using brix::test::Bytes;
using brix::test::Tls13Client;

namespace {

// Runs a sesim::Engine in process as the card and a Tls13Client as its peer, and carries TLS
// records between them. start configures the card, selects the application and resets it; send
// passes one record in as commands and collects the answer; pump repeats this until the client has
// nothing more to send, and exchange does it for one line of application data. The status word
// tells the state: 90 01 when the handshake completes, 90 00 for ordinary data, 90 02 once the
// connection has ended. After that the application must be reset before another handshake.
const char kAid[] = "A000000001544C53";
// 64 hex digits, so 32 bytes. start gives it to the card and psk_client to the client, and PSK
// handshakes need both to match.
const char kPsk[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// The buffer gets one byte per digit, twice what is needed, and is then cut to the count
// hex_to_bytes returns.
Bytes hex(const std::string& t) {
    Bytes b(t.size());
    b.resize(brix::hex_to_bytes(t, b.data(), b.size()));
    return b;
}

class TlsApplet : public testing::Test {
protected:
    // Returns void because the ASSERT_ macros leave a function without a value. The extra text is
    // appended as further configuration lines, so each needs its own newline.
    void start(const std::string& extra = "") {
        sesim::Config cfg;
        std::string err;
        std::string text = std::string("name tls01\ntls_applet ") + kAid + "\ntls_psk " + kPsk + "\n" + extra;
        ASSERT_TRUE(sesim::parse_config_text(text, "test", &cfg, &err)) << err;
        ASSERT_TRUE(sesim::finish_config(&cfg, &err)) << err;
        card_ = std::make_unique<sesim::Engine>(cfg.card);
        card_->power_on();
        ASSERT_EQ(card_->transmit(hex(std::string("00A4040008") + kAid)), hex("9000"));
        // INS D8 with P2 0 and no data resets the TLS application; tests send it again before a
        // second handshake on the same card.
        ASSERT_EQ(card_->transmit(hex("00D8000000")), hex("9000"));
    }
    // One record in, the answer records out; sw gets the final status word.
    Bytes send(const Bytes& rec, uint16_t* sw) {
        Bytes resp;
        // A command's length field is one byte, so a record goes in pieces of up to 240. P2 has
        // bit 1 on the first piece and bit 2 on the last: 600 bytes go as 240, 240 and 120 with P2
        // 1, 0 and 2, while a record that fits one piece gets 3. The record must not be empty,
        // since the code after the loop reads a status word from the last response.
        for (size_t at = 0; at < rec.size(); at += 240) {
            size_t n = std::min<size_t>(240, rec.size() - at);
            uint8_t p2 = static_cast<uint8_t>((at == 0 ? 1 : 0) | (at + n == rec.size() ? 2 : 0));
            Bytes cmd(5 + n);
            cmd[1] = 0xD8;
            cmd[3] = p2;
            cmd[4] = static_cast<uint8_t>(n);
            std::copy(rec.begin() + static_cast<std::ptrdiff_t>(at), rec.begin() + static_cast<std::ptrdiff_t>(at + n),
                      cmd.begin() + 5);
            resp = card_->transmit(cmd);
            // Too short to hold a status word; sw is left as the caller had it.
            if (resp.size() < 2) return {};
        }
        Bytes out;
        // Each response is data followed by two status bytes. While the first is 9F, the second is
        // passed on as the length to fetch: 9F 10 leads to 00 C0 00 00 10. Any other status ends
        // the answer and becomes sw.
        for (;;) {
            out.insert(out.end(), resp.begin(), resp.end() - 2);
            if (resp[resp.size() - 2] != 0x9F) break;
            ++fetches_;
            resp = card_->transmit({0x00, 0xC0, 0x00, 0x00, resp.back()});
        }
        *sw = static_cast<uint16_t>(resp[resp.size() - 2] << 8 | resp.back());
        return out;
    }
    // Carries the client's records until nothing moves; returns the last status word.
    uint16_t pump(Tls13Client* c) {
        uint16_t sw = 0;
        // The bound makes a handshake that never settles end in a failed expectation instead of a
        // hang.
        for (int round = 0; round < 10; ++round) {
            c->handshake();
            Bytes out = c->take_output();
            if (out.empty()) break;
            // The client's output may hold several records, while send marks first and last pieces
            // for a single one.
            for (const Bytes& rec : brix::test::split_records(out)) {
                Bytes answer = send(rec, &sw);
                c->feed(answer);
            }
        }
        return sw;
    }
    std::string exchange(Tls13Client* c, const std::string& line, uint16_t* sw = nullptr) {
        EXPECT_TRUE(c->write(line));
        uint16_t status = 0;
        for (const Bytes& rec : brix::test::split_records(c->take_output())) c->feed(send(rec, &status));
        if (sw) *sw = status;
        return c->read();
    }
    // The identity keeps its default here; a test that wants an unknown one overrides it.
    brix::test::ClientOptions psk_client() {
        brix::test::ClientOptions o;
        o.server_name = "tls01";
        o.psk = hex(kPsk);
        return o;
    }
    std::unique_ptr<sesim::Engine> card_;
    // Counts the 9F fetches of one test, as googletest builds a new fixture for each.
    int fetches_ = 0;
};

// Key log lines hold a label, the client random and the secret in hex. The first line with the
// label wins, and the secret is put in upper case to compare with bytes_to_hex. No match gives an
// empty string.
std::string keylog_secret(const std::string& keylog, const std::string& label) {
    std::istringstream in(keylog);
    std::string l, random, secret;
    while (in >> l >> random >> secret) {
        if (l != label) continue;
        for (char& ch : secret) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return secret;
    }
    return "";
}

sesim::Pkey secp256k1_public(const Bytes& point) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("secp256k1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return sesim::Pkey(key);
}

// Takes a finished digest, because EVP_PKEY_verify does no hashing of the message. An error and a
// wrong signature both give false.
bool verify(EVP_PKEY* key, const Bytes& digest, const Bytes& der) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

Bytes line_bytes(const std::string& answer) {
    EXPECT_GE(answer.size(), 2u);
    EXPECT_EQ(answer.substr(answer.size() - 2), "\r\n");
    return hex(answer.substr(0, answer.size() - 2));
}

TEST_F(TlsApplet, PskHandshakeEchoAndClose) {
    start();
    Tls13Client c(psk_client());
    EXPECT_EQ(pump(&c), 0x9001);  // the record that completes the handshake
    ASSERT_EQ(c.handshake(), 1);
    EXPECT_EQ(SSL_session_reused(c.ssl()), 1);  // the PSK was taken
    uint16_t sw = 0;
    EXPECT_EQ(exchange(&c, "hello through the chip\r\n", &sw), "hello through the chip\r\n");
    EXPECT_EQ(sw, 0x9000);
    // close_notify is answered by the element's own and 90 02.
    SSL_shutdown(c.ssl());
    Bytes answer;
    for (const Bytes& rec : brix::test::split_records(c.take_output())) answer = send(rec, &sw);
    EXPECT_EQ(sw, 0x9002);
    ASSERT_FALSE(answer.empty());
    c.feed(answer);
    // The second call returns 1 only because the card's close_notify has been fed in; the first
    // merely sent the client's own.
    EXPECT_EQ(SSL_shutdown(c.ssl()), 1);
    // Records after the end keep getting 90 02, until the application is reset.
    send({0x17, 0x03, 0x03, 0x00, 0x01, 0x00}, &sw);
    EXPECT_EQ(sw, 0x9002);
    EXPECT_EQ(card_->transmit(hex("00D8000000")), hex("9000"));
    Tls13Client again(psk_client());
    EXPECT_EQ(pump(&again), 0x9001);
}

TEST_F(TlsApplet, CcmSuiteAndCertificateMode) {
    start();
    brix::test::ClientOptions ccm = psk_client();
    ccm.suites = "TLS_AES_128_CCM_SHA256";
    Tls13Client a(ccm);
    pump(&a);
    ASSERT_EQ(a.handshake(), 1);
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(a.ssl())), "TLS_AES_128_CCM_SHA256");
    EXPECT_EQ(exchange(&a, "ccm\n"), "ccm\n");

    ASSERT_EQ(card_->transmit(hex("00D8000000")), hex("9000"));
    // Without a PSK the client leaves the card only its certificate to prove itself with.
    brix::test::ClientOptions cert;
    cert.server_name = "tls01";
    Tls13Client b(cert);
    pump(&b);
    ASSERT_EQ(b.handshake(), 1);
    // get1 hands over a reference, hence the X509_free below.
    X509* peer = SSL_get1_peer_certificate(b.ssl());
    ASSERT_NE(peer, nullptr);
    char cn[64] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "tls01");
    X509_free(peer);
    EXPECT_EQ(exchange(&b, "cert\n"), "cert\n");
}

TEST_F(TlsApplet, RefusedHandshakesEndWith9002) {
    // With certificates off, a PSK identity the card does not know leaves no other way to complete
    // the handshake.
    start("tls_certificate no\n");
    brix::test::ClientOptions stranger = psk_client();
    stranger.identity = "someone_else";
    Tls13Client c(stranger);
    EXPECT_EQ(pump(&c), 0x9002);
    EXPECT_EQ(c.handshake(), -1);

    ASSERT_EQ(card_->transmit(hex("00D8000000")), hex("9000"));
    uint16_t sw = 0;
    // The lengths agree, 4 bytes of record holding a ClientHello header, but that header announces
    // an empty body.
    Bytes junk = {0x16, 0x03, 0x01, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00};
    Bytes alert = send(junk, &sw);
    EXPECT_EQ(sw, 0x9002);
    // Five bytes of record header and two of alert.
    ASSERT_GE(alert.size(), 7u);
    EXPECT_EQ(alert[0], 0x15);  // an alert record
}

TEST_F(TlsApplet, SmallAnswerChunksAreServedWith9F) {
    start("tls_answer_chunk 16\n");
    Tls13Client c(psk_client());
    EXPECT_EQ(pump(&c), 0x9001);
    EXPECT_EQ(c.handshake(), 1);
    EXPECT_GT(fetches_, 5);
    // In TLS 1.3 this makes a record of at least 5 + 300 + 1 + 16 = 322 bytes, so the line is
    // split on the way in as well as on the way out.
    EXPECT_EQ(exchange(&c, std::string(300, 'x')), std::string(300, 'x'));
}

TEST_F(TlsApplet, DeviceCommandsMatchTheHandshake) {
    start("tls_device_key 0101010101010101010101010101010101010101010101010101010101010101\n");
    Tls13Client c(psk_client());
    pump(&c);
    ASSERT_EQ(c.handshake(), 1);
    ASSERT_GE(c.handshake_messages.size(), 2u);

    // ?D0 on the hash of the ClientHello without its binders gives the binder it carried.
    const Bytes& ch = c.handshake_messages[0];
    ASSERT_EQ(ch[0], 0x01);
    // The PSK extension must come last in a ClientHello, so the message ends with the binders: 2
    // bytes of list length, 1 of binder length and 32 of binder, 35 in all.
    Bytes partial(ch.begin(), ch.end() - 35);
    Bytes binder(ch.end() - 32, ch.end());
    EXPECT_EQ(line_bytes(exchange(&c, "?D0" + brix::bytes_to_hex(sesim::sha256(partial).data(), 32) + "\r\n")), binder);

    // ?D1 on this connection's ECDH secret gives the handshake secret OpenSSL used.
    EVP_PKEY* mine = nullptr;
    EVP_PKEY* peer = nullptr;
    // Both calls return references the caller must free. The client's private share and the card's
    // public one give the same ECDH secret the card computed.
    ASSERT_EQ(SSL_get_tmp_key(c.ssl(), &mine), 1);
    ASSERT_EQ(SSL_get_peer_tmp_key(c.ssl(), &peer), 1);
    Bytes shared = sesim::ecdh_shared(mine, peer);
    EVP_PKEY_free(mine);
    EVP_PKEY_free(peer);
    std::string shared_hex = brix::bytes_to_hex(shared.data(), shared.size());
    Bytes hs = line_bytes(exchange(&c, "?D1" + shared_hex + "\r\n"));
    EXPECT_EQ(line_bytes(exchange(&c, "?D2" + shared_hex + "\r\n")), hs);
    // The client handshake traffic secret covers ClientHello and ServerHello. Deriving it from hs
    // and comparing it with the key log proves hs right, though the log does not hold hs itself.
    Bytes transcript = c.handshake_messages[0];
    transcript.insert(transcript.end(), c.handshake_messages[1].begin(), c.handshake_messages[1].end());
    Bytes c_hs = sesim::hkdf_expand_label(hs, "c hs traffic", sesim::sha256(transcript), 32);
    EXPECT_EQ(brix::bytes_to_hex(c_hs.data(), 32), keylog_secret(c.keylog, "CLIENT_HANDSHAKE_TRAFFIC_SECRET"));

    // The device key, its stored certificate signature and a signed challenge.
    Bytes pub = line_bytes(exchange(&c, "?0A\r\n"));
    // An uncompressed point: one format byte and two coordinates of 32 bytes.
    ASSERT_EQ(pub.size(), 65u);
    // Until ?0E stores a signature, ?0B answers 64 zero bytes.
    EXPECT_EQ(line_bytes(exchange(&c, "?0B\r\n")), Bytes(64, 0));
    std::string sig_hex(128, 'C');
    EXPECT_EQ(exchange(&c, "?0E" + sig_hex + "\r\n"), "OK\r\n");
    EXPECT_EQ(line_bytes(exchange(&c, "?0B\r\n")), Bytes(64, 0xCC));
    Bytes challenge(32, 0x5A);
    Bytes der = line_bytes(exchange(&c, "?0C" + brix::bytes_to_hex(challenge.data(), 32) + "\r\n"));
    // The signature covers the handshake secret followed by the challenge, which ties it to this
    // connection.
    Bytes signed_msg = hs;
    signed_msg.insert(signed_msg.end(), challenge.begin(), challenge.end());
    sesim::Pkey key = secp256k1_public(pub);
    ASSERT_TRUE(key);
    EXPECT_TRUE(verify(key.get(), sesim::sha256(signed_msg), der));

    // In turn: a challenge of 2 bytes instead of 32, a signature of 1 byte instead of 64, digits
    // that are not hex, and text after a command that takes none.
    for (const char* bad : {"?0C1234\r\n", "?0E00\r\n", "?D0zz\r\n", "?0Aextra\r\n"})
        EXPECT_EQ(exchange(&c, bad), "ERROR\r\n") << bad;
    EXPECT_EQ(exchange(&c, "?9Z\r\n"), "?9Z\r\n");  // not a command: echoed
}

}  // namespace
