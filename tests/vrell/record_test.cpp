// Record protection against OpenSSL's AES-GCM and AES-CCM, and record reading over
// real sockets.
#include "vrell/record.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/vrell/oracle.h"
#include "vrell/session.h"

using brix::test::Bytes;
using brix::test::to_hex;

namespace {

// The ciphers and openssl_open all start from this key and IV, so a record opens only when suite
// and sequence number match as well.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[12] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};

// A protected record: header then ciphertext and tag.
Bytes seal(vrell::RecordCipher& c, const std::string& content, uint8_t type = 0x17) {
    // Five header bytes, the content, one type byte and a 16-byte tag: "hello" makes a 27-byte
    // record whose length field says 22.
    Bytes rec(5 + content.size() + 1 + 16);
    size_t payload = content.size() + 1 + 16;
    rec[0] = 0x17;
    rec[1] = rec[2] = 0x03;
    rec[3] = static_cast<uint8_t>(payload >> 8);
    rec[4] = static_cast<uint8_t>(payload);
    std::memcpy(rec.data() + 5, content.data(), content.size());
    // The real type travels inside the encrypted part, while the outer header says 0x17 whatever
    // `type` is.
    rec[5 + content.size()] = type;
    // Encrypts in place. The header is authenticated along with the data, so it must be complete
    // before this call.
    EXPECT_EQ(c.seal(rec.data() + 5, content.size() + 1, rec.data() + 5, rec.data()), static_cast<int>(payload));
    return rec;
}

// OpenSSL's view of the record: the plaintext, or empty when it does not open.
Bytes openssl_open(bool ccm, const Bytes& rec, const uint8_t nonce[12]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // What remains is the ciphertext including its type byte, 6 bytes for "hello". The record must
    // hold at least 21 bytes, or this subtraction wraps.
    size_t n = rec.size() - 5 - 16;
    Bytes out(n + 16);
    int len = 0;
    bool ok;
    const uint8_t* tag = rec.data() + rec.size() - 16;
    if (ccm) {
        // CCM needs the nonce length and tag before the key, and the total length before the
        // header. The tag is checked in the update that yields the plaintext, so there is no final
        // call.
        ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr) &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag)) &&
             EVP_DecryptInit_ex(ctx, nullptr, nullptr, kKey, nonce) &&
             EVP_DecryptUpdate(ctx, nullptr, &len, nullptr, static_cast<int>(n)) &&
             EVP_DecryptUpdate(ctx, nullptr, &len, rec.data(), 5) &&
             EVP_DecryptUpdate(ctx, out.data(), &len, rec.data() + 5, static_cast<int>(n));
    } else {
        // GCM releases plaintext before checking it. The tag may therefore be set after the data,
        // and only the final call tells whether the record is genuine.
        ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) &&
             EVP_DecryptInit_ex(ctx, nullptr, nullptr, kKey, nonce) &&
             EVP_DecryptUpdate(ctx, nullptr, &len, rec.data(), 5) &&
             EVP_DecryptUpdate(ctx, out.data(), &len, rec.data() + 5, static_cast<int>(n)) &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag)) &&
             EVP_DecryptFinal_ex(ctx, out.data() + len, &len);
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    out.resize(n);
    return out;
}

class Suites : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Suites, NoncesAreStaticIvThenXoredSequenceAsOpensslReadsThem) {
    bool ccm = GetParam() == vrell::kSuiteCcm;
    vrell::RecordCipher c;
    ASSERT_EQ(c.init(kKey, kIv, GetParam()), 0);
    Bytes first = seal(c, "hello");
    Bytes second = seal(c, "world");
    uint8_t nonce[12];
    std::memcpy(nonce, kIv, 12);
    EXPECT_EQ(to_hex(openssl_open(ccm, first, nonce)), to_hex(Bytes{'h', 'e', 'l', 'l', 'o', 0x17}));
    // The sequence number is XORed into the end of the IV: record 0 uses the IV unchanged, record
    // 1 turns the last byte 0xab into 0xaa.
    nonce[11] ^= 1;
    EXPECT_EQ(to_hex(openssl_open(ccm, second, nonce)), to_hex(Bytes{'w', 'o', 'r', 'l', 'd', 0x17}));
    // And the first record does not open under the second nonce.
    EXPECT_TRUE(openssl_open(ccm, first, nonce).empty());
}

TEST_P(Suites, FailedOpenStillAdvancesTheSequence) {
    vrell::RecordCipher w, r;
    ASSERT_EQ(w.init(kKey, kIv, GetParam()), 0);
    ASSERT_EQ(r.init(kKey, kIv, GetParam()), 0);
    Bytes a = seal(w, "first"), b = seal(w, "second");
    // Index 7 is the third ciphertext byte, past the 5-byte header.
    a[7] ^= 0x40;
    EXPECT_EQ(r.open(a.data(), a.size() - 5, a.data() + 5, a.data() + 5), -1);
    EXPECT_EQ(r.sequence(), 1u);
    // The second record was sealed under sequence 1, so it opens only because the failed open
    // moved the reader on. The 7 bytes are "second" and its type byte.
    ASSERT_EQ(r.open(b.data(), b.size() - 5, b.data() + 5, b.data() + 5), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 5), 6), "second");
}

TEST_P(Suites, HeaderIsAuthenticatedAndShortPayloadsRefused) {
    vrell::RecordCipher w, r;
    ASSERT_EQ(w.init(kKey, kIv, GetParam()), 0);
    ASSERT_EQ(r.init(kKey, kIv, GetParam()), 0);
    Bytes a = seal(w, "x");
    // Only a version byte in the header changes, so the failure must come from the header being
    // covered by the tag.
    a[2] = 0x01;
    EXPECT_EQ(r.open(a.data(), a.size() - 5, a.data() + 5, a.data() + 5), -1);
    // A 16-byte payload is all tag, with no room for a type byte. It is refused but still counts,
    // hence sequence 2 below.
    uint8_t hdr[5] = {0x17, 3, 3, 0, 16};
    uint8_t tag_only[16] = {};
    EXPECT_EQ(r.open(hdr, 16, tag_only, tag_only), -1);
    EXPECT_EQ(r.sequence(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Record, Suites, ::testing::Values(vrell::kSuiteGcm, vrell::kSuiteCcm));

TEST(Record, GcmRecordDoesNotOpenAsCcmUnderTheSameKey) {
    vrell::RecordCipher gcm, ccm;
    ASSERT_EQ(gcm.init(kKey, kIv, vrell::kSuiteGcm), 0);
    ASSERT_EQ(ccm.init(kKey, kIv, vrell::kSuiteCcm), 0);
    Bytes a = seal(gcm, "suite");
    EXPECT_EQ(ccm.open(a.data(), a.size() - 5, a.data() + 5, a.data() + 5), -1);
}

// Two connected stream sockets, closed on destruction. An end that someone else has closed or
// taken over must be set to -1, or its descriptor would be closed twice.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

// ASSERT needs a void function and returns only from here, so the calling test goes on after a
// failed write.
void put(int fd, const Bytes& b) {
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

TEST(RecordRead, SplitRecordIsJoinedAndTheNextStaysInTheSocket) {
    Pair p;
    Bytes one = {0x17, 3, 3, 0, 4, 'a', 'b', 'c', 'd'};
    Bytes two = {0x16, 3, 3, 0, 2, 'x', 'y'};
    // The cuts fall inside the header, then one byte into the payload. The last write also carries
    // the whole second record, which the first read must leave in the socket.
    std::thread peer([&] {
        put(p.b, Bytes(one.begin(), one.begin() + 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        put(p.b, Bytes(one.begin() + 2, one.begin() + 6));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Bytes rest(one.begin() + 6, one.end());
        rest.insert(rest.end(), two.begin(), two.end());
        put(p.b, rest);
    });
    uint8_t buf[64];
    int fd = p.a;
    EXPECT_EQ(vrell::record_read(&fd, buf, sizeof buf, 2), 9);
    EXPECT_EQ(Bytes(buf, buf + 9), one);
    EXPECT_EQ(vrell::record_read(&fd, buf, sizeof buf, 2), 7);
    EXPECT_EQ(Bytes(buf, buf + 7), two);
    peer.join();
}

TEST(RecordRead, RefusalsCloseTheSocket) {
    // In the second case 60 payload and 5 header bytes make 65, one more than the buffer holds.
    struct Case {
        const char* what;
        Bytes bytes;
        size_t capacity;
    } cases[] = {
        {"length 0", {0x17, 3, 3, 0, 0}, 64},
        {"longer than the buffer", {0x17, 3, 3, 0, 60, 1, 2}, 64},
        {"truncated then closed", {0x17, 3, 3, 0, 10, 1, 2}, 64},
        {"closed inside the header", {0x17, 3}, 64},
    };
    for (const auto& c : cases) {
        Pair p;
        put(p.b, c.bytes);
        ::shutdown(p.b, SHUT_WR);
        uint8_t buf[64];
        int fd = p.a;
        EXPECT_EQ(vrell::record_read(&fd, buf, c.capacity, 2), -1) << c.what;
        EXPECT_EQ(fd, -1) << c.what;
        p.a = -1;  // closed by the reader
    }
}

TEST(RecordRead, TricklingPeerEndsAtTheTimeLimit) {
    Pair p;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        // At one byte per 100 ms the announced 200 would take about 20 seconds. Data keeps
        // arriving, so only a limit on the whole read can end it in time.
        Bytes hdr = {0x17, 3, 3, 0, 200};
        put(p.b, hdr);
        while (!stop) {
            uint8_t one = 0;
            // Once the reader has closed its end, this send fails and ends the loop; without
            // MSG_NOSIGNAL it would raise SIGPIPE and kill the test.
            if (::send(p.b, &one, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    uint8_t buf[256];
    int fd = p.a;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vrell::record_read(&fd, buf, sizeof buf, 1), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 1800);
    p.a = -1;
    stop = true;
    peer.join();
}

// A session whose both directions share keys, so that what it sends it can read.
struct Loop {
    Pair p;
    vrell::ClientSession s;
    vrell::RecordCipher peer;
    Loop(uint32_t suite) {
        // The session takes over this end, and the -1 keeps Pair from closing it too.
        s.fd = p.a;
        p.a = -1;
        // Each cipher counts its own records from 0. A test uses `peer` either to seal or to open,
        // which keeps it in step with the session's matching cipher.
        s.read_cipher.init(kKey, kIv, suite);
        s.write_cipher.init(kKey, kIv, suite);
        peer.init(kKey, kIv, suite);
        s.state = vrell::CS_APP;
    }
};

TEST(AppData, TicketsAreSkippedPaddingDroppedAlertsEnd) {
    Loop l(vrell::kSuiteGcm);
    put(l.p.b, seal(l.peer, "ticket-ish", 0x16));
    // The content carries its own type 0x17 and five zeros, and the helper's type 0x00 adds a
    // sixth. Reading back over the zeros finds 0x17 and leaves the 7 bytes of text.
    put(l.p.b, seal(l.peer, std::string("reply\r\n") + '\x17' + std::string(5, '\0'), 0x00));
    ASSERT_EQ(vrell::app_receive(&l.s), 7);
    EXPECT_STREQ(reinterpret_cast<char*>(l.s.receive_area()), "reply\r\n");
    // The explicit length 2 keeps the zero byte, which a plain C string would lose. Level 1 with
    // code 0 is close_notify.
    put(l.p.b, seal(l.peer, std::string("\x01\x00", 2), 0x15));
    EXPECT_EQ(vrell::app_receive(&l.s), -1);
    EXPECT_EQ(l.s.fd, -1);
}

TEST(AppData, SendIsReadableByThePeerAndOversizeRefused) {
    Loop l(vrell::kSuiteCcm);
    std::memcpy(l.s.send_area(), "?00\r\n", 5);
    ASSERT_EQ(vrell::app_send(&l.s, 5), 0);
    uint8_t buf[64];
    int fd = l.p.b;
    // Header, text, then 17 bytes for type and tag. The 22 after the header are the payload opened
    // next, giving the text and its type byte.
    ASSERT_EQ(vrell::record_read(&fd, buf, sizeof buf, 2), 5 + 5 + 17);
    ASSERT_EQ(l.peer.open(buf, 22, buf + 5, buf + 5), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 5), 6), "?00\r\n\x17");
    EXPECT_EQ(vrell::app_send(&l.s, l.s.max_data() + 1), -1);
}

}  // namespace
