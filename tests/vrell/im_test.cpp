// vrell's identity-module operations against sesim's identity-module applet in the
// same process, and against a module that answers with wrong lengths.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "common/hex.h"
#include "sesim/engine.h"
#include "sesim/im_applet.h"
#include "sesim/pty_port.h"
#include "sesim/serial_device.h"
#include "tests/vrell/process.h"
#include "vrell/ecc_key.h"
#include "vrell/identity_module.h"
#include "vrell/key_schedule.h"
#include "vrell/relay_mode.h"
#include "vrell/self_tests.h"
#include "vrell/serial_im.h"
#include "vrell/server_handshake.h"

// clang-format off
#include <wolfssl/options.h>  // first of wolfSSL's headers: it sets their layout
#include <wolfssl/wolfcrypt/ecc.h>
// clang-format on

namespace vrell {
namespace {

std::string hex(const uint8_t* p, size_t n) {
    return brix::bytes_to_hex(p, n);
}

// Hands each command straight to an engine in this process, without a serial line. sent keeps
// every command in hexadecimal, also one that fails, so that tests can check the exact bytes and
// how many commands went out. The engine is borrowed and has to outlive the transport.
class EngineTransport : public ImTransport {
public:
    explicit EngineTransport(sesim::Engine* e) : engine_(e) {}
    int transmit(const uint8_t* cmd, size_t len, uint8_t resp[kImResponseRoom]) override {
        sent.push_back(hex(cmd, len));
        sesim::Bytes out;
        // The size is checked before the copy, because resp has room for kImResponseRoom bytes and
        // no more.
        if (!engine_->transmit(sesim::Bytes(cmd, cmd + len), &out) || out.size() > kImResponseRoom) return -1;
        std::memcpy(resp, out.data(), out.size());
        return static_cast<int>(out.size());
    }
    std::vector<std::string> sent;

private:
    sesim::Engine* engine_;
};

// Answers each command with the next scripted answer (hexadecimal), whatever it was.
class ScriptedTransport : public ImTransport {
public:
    int transmit(const uint8_t*, size_t, uint8_t resp[kImResponseRoom]) override {
        if (answers.empty()) return -1;
        size_t n = brix::hex_to_bytes(answers.front(), resp, kImResponseRoom);
        answers.pop_front();
        return static_cast<int>(n);
    }
    std::deque<std::string> answers;
};

const uint8_t kPsk[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

class ImOperations : public ::testing::Test {
protected:
    // The engine takes ownership of the applet; im_ stays as a plain pointer for looking into it
    // and is valid as long as engine_ keeps the applet. The applet is added before power_on.
    void SetUp() override {
        sesim::ImAppletConfig cfg;
        cfg.psk.assign(kPsk, kPsk + 32);
        cfg.pin = {'4', '7', '1', '1'};
        auto applet = std::make_unique<sesim::ImApplet>(cfg);
        im_ = applet.get();
        engine_.add_applet(std::move(applet));
        engine_.power_on();
    }
    sesim::Engine engine_{sesim::CardConfig{}};
    sesim::ImApplet* im_ = nullptr;
    EngineTransport t_{&engine_};
};

TEST(ImCommands, VerifyHasOneFormPerPinLength) {
    // A PIN of four characters gives P2 00 and Lc 04, one of eight gives P2 01 and Lc 08. The
    // other lengths in the table, 0, 3, 5, 7 and 9, are refused.
    struct Case {
        const char* pin;
        const char* expect;  // empty: refused
    } cases[] = {
        {"1234", "002000000431323334"},
        {"abcdefgh", "00200001086162636465666768"},
        {"", ""},
        {"123", ""},
        {"12345", ""},
        {"1234567", ""},
        {"123456789", ""},
    };
    for (const Case& c : cases) {
        uint8_t cmd[kVerifyMaxLen];
        int n = build_verify(c.pin, cmd);
        EXPECT_EQ(n < 0 ? "" : hex(cmd, static_cast<size_t>(n)), c.expect) << c.pin;
    }
}

TEST_F(ImOperations, SelectVerifyAndTheKeyOperationsAgreeWithSoftware) {
    ASSERT_EQ(im_select(t_, "010203040500"), 0);
    EXPECT_EQ(t_.sent.back(), "00A4040006010203040500");
    ASSERT_EQ(im_verify(t_, "4711"), 0);

    // The module was given kPsk itself, while the software side works from the block derived from
    // it. Equal results show that both follow the same key schedule; got and want are reused for
    // each operation.
    uint8_t block[kPskBlockLen], hash[32], want[32], got[32];
    derive_psk_block(kPsk, block);
    for (size_t i = 0; i < 32; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
    software_binder(block, hash, want);
    ASSERT_EQ(im_finished(t_, hash, 32, got), 0);
    EXPECT_EQ(hex(got, 32), hex(want, 32));
    software_handshake_secret(block, hash, want);
    ASSERT_EQ(im_derive(t_, hash, 32, got), 0);
    EXPECT_EQ(hex(got, 32), hex(want, 32));
    // The self-test's single byte travels with Lc 01.
    ASSERT_EQ(im_finished(t_, hash, 1, got), 0);
    EXPECT_EQ(t_.sent.back(), "0085000C01A0");

    uint8_t point[kImPointLen];
    ASSERT_EQ(im_getkey(t_, kImEphemeralKey, point), 0);
    // P2 FF is key 255, and the last byte, 43 (67), is the length of the expected answer: two
    // header bytes and the 65 bytes of the point.
    EXPECT_EQ(t_.sent.back(), "008406FF43");
    EXPECT_EQ(hex(point, sizeof point), sesim::to_hex(im_->public_point(255)));

    sesim::DeviceKey peer("prime256v1");
    ASSERT_TRUE(peer.generate());
    // Each side combines its own private key with the other's public point, so both must reach the
    // same shared secret. The peer takes the module's point from the applet, the same one
    // im_getkey has just returned.
    ASSERT_EQ(im_ecdh(t_, kImEphemeralKey, peer.public_point().data(), got), 0);
    EXPECT_EQ(hex(got, 32), sesim::to_hex(peer.ecdh_with_point(im_->public_point(255))));

    uint8_t sig[80];
    int n = im_sign(t_, kImSigningKey, hash, sig, sizeof sig);
    // Eight bytes is the smallest DER signature: two for the SEQUENCE and three for each one-byte
    // INTEGER. A P-256 signature has at most 72 bytes, so its length is one byte and the total is
    // that byte plus 2.
    ASSERT_GT(n, 8);
    EXPECT_EQ(sig[0], 0x30);
    EXPECT_EQ(sig[1] + 2, n);

    uint8_t label[64];
    // Of the hash only the first three bytes travel, A0 A1 A2 with Lc 03, and the answer is 32
    // bytes. The number 2 in place of 0 is refused.
    EXPECT_EQ(im_label(t_, 0, hash, label, sizeof label), 32);
    EXPECT_EQ(t_.sent.back(), "0085000B03A0A1A2");
    EXPECT_EQ(im_label(t_, 2, hash, label, sizeof label), -1);
}

// A wrong PIN is reported as such once; the caller stops there and the module keeps
// its other tries.
TEST_F(ImOperations, WrongPinIsToldApartAndCostsOneTry) {
    ASSERT_EQ(im_select(t_, "010203040500"), 0);
    EXPECT_EQ(im_verify(t_, "0000"), kImPinRefused);
    EXPECT_EQ(im_->tries_left(), 2);
    EXPECT_EQ(im_verify(t_, "12345"), -1);  // never sent
    // The two commands are SELECT and the one VERIFY with 0000; the five-digit PIN was refused
    // before sending and costs no try.
    EXPECT_EQ(t_.sent.size(), 2u);
    uint8_t point[kImPointLen];
    EXPECT_EQ(im_getkey(t_, kImEphemeralKey, point), -1);
    EXPECT_EQ(im_select(t_, "0102030405FF"), -1);
}

TEST(ImCommands, BlockedPinIsARefusal) {
    ScriptedTransport t;
    // 6983 (blocked) and 63C1 (wrong, one try left) both mean that the module refused the PIN.
    // 6A82 is another failure and gives the plain -1, so a caller can tell them apart.
    t.answers = {"6983", "63C1", "6A82"};
    EXPECT_EQ(im_verify(t, "1234"), kImPinRefused);
    EXPECT_EQ(im_verify(t, "1234"), kImPinRefused);
    EXPECT_EQ(im_verify(t, "1234"), -1);
}

// Answers of the wrong size are refused before any byte of them is used.
TEST(ImCommands, AnswersAreLengthChecked) {
    const std::string point = "04" + std::string(128, 'B');
    const std::string r32 = std::string(64, 'C');
    // A getkey answer is 86 41, 65 point bytes beginning with 04 and the status 9000, and one byte
    // more or fewer is refused. A signature comes after a two-byte header: 12 bytes received less
    // the header and the status give the 8 expected, while 80 signature bytes exceed the 64 of
    // sig. The other operations have to return exactly 32 bytes before the status. For them and
    // for getkey 0 is success.
    struct Case {
        const char* what;
        std::string answer;
        int op;  // 0 getkey, 1 sign, 2 finished, 3 derive, 4 ecdh
        int expect;
    } cases[] = {
        {"getkey exact", "8641" + point + "9000", 0, 0},
        {"getkey short", "8641" + point.substr(0, 128) + "9000", 0, -1},
        {"getkey long", "8641" + point + "00" + "9000", 0, -1},
        {"getkey not uncompressed", "864103" + point.substr(2) + "9000", 0, -1},
        {"getkey bad status", "8641" + point + "6A88", 0, -1},
        {"sign header only", "9E009000", 1, -1},
        {"sign one byte", "9E9000", 1, -1},
        {"sign status only", "9000", 1, -1},
        {"sign longer than room", "9E50" + std::string(160, 'D') + "9000", 1, -1},
        {"sign",
         "9E063004020101020101"
         "9000",
         1, 8},
        {"finished short", r32.substr(2) + "9000", 2, -1},
        {"finished long", r32 + "00" + "9000", 2, -1},
        {"finished exact", r32 + "9000", 2, 0},
        {"derive empty", "9000", 3, -1},
        {"ecdh long", r32 + "0000" + "9000", 4, -1},
        {"one byte", "90", 2, -1},
        {"nothing", "", 3, -1},
    };
    uint8_t in[kImPointLen] = {0x04}, out[kImPointLen], sig[64];
    for (const Case& c : cases) {
        ScriptedTransport t;
        t.answers = {c.answer};
        int got = -9;
        switch (c.op) {
            case 0:
                got = im_getkey(t, 255, out);
                break;
            case 1:
                got = im_sign(t, 0, in, sig, sizeof sig);
                break;
            case 2:
                got = im_finished(t, in, 32, out);
                break;
            case 3:
                got = im_derive(t, in, 32, out);
                break;
            default:
                got = im_ecdh(t, 255, in, out);
                break;
        }
        EXPECT_EQ(got, c.expect) << c.what;
    }
}

}  // namespace
}  // namespace vrell

namespace vrell {
namespace {

// sesim's serial device on a pseudo-terminal in this process, for each kind of
// serial identity module.
class SerialModule {
public:
    // Builds the applet, the engine and the device, then opens the terminal and starts serving it.
    // kind selects the protocol: apdu turns the text protocol off, text turns it on, and syn sets
    // im_syn as well. The same word ends the path, so apdu gives COMapdu in dir. An empty key0
    // leaves the applet's own key 0.
    SerialModule(const std::string& dir, const char* kind, const std::string& pin, const sesim::Bytes& key0 = {}) {
        sesim::ImAppletConfig im;
        if (!key0.empty()) im.keys[0] = key0;
        im.psk.assign(kPsk, kPsk + 32);
        im.pin.assign(pin.begin(), pin.end());
        auto applet = std::make_unique<sesim::ImApplet>(im);
        applet_ = applet.get();
        engine_.add_applet(std::move(applet));
        sesim::SerialConfig sc;
        sc.im_text = std::string(kind) != "apdu";
        sc.im_syn = std::string(kind) == "syn";
        sc.im_aid = im.aid;
        sc.im_pin = im.pin;
        path_ = dir + "/COM" + kind;
        device_ = std::make_unique<sesim::SerialDevice>(engine_, sc);
        std::string err;
        ok_ = port_.create(path_, &err);
        if (ok_) thread_ = std::thread([this] { port_.run(*device_, stop_); });
    }
    ~SerialModule() {
        // The thread uses port_, device_ and engine_, so it is told to stop and joined before any
        // member is destroyed.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    sesim::ImApplet* applet() { return applet_; }

private:
    sesim::Engine engine_{sesim::CardConfig{}};
    sesim::ImApplet* applet_ = nullptr;
    std::unique_ptr<sesim::SerialDevice> device_;
    sesim::PtyPort port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::string path_;
    bool ok_ = false;
};

// hw is the number the host side works with and kind the protocol the device speaks; the two have
// to match for a case to pass.
struct SerialCase {
    int hw;
    const char* kind;
    const char* pin;
};

// Test names show the module's kind, not the bytes of the case.
void PrintTo(const SerialCase& c, std::ostream* os) {
    *os << "hw" << c.hw << "-" << c.kind << "-pin" << c.pin;
}

class SerialKinds : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialKinds, OpenBinderAndDeriveAgreeWithSoftwareAndKeepSecretsOutOfTheTrace) {
    const SerialCase& c = GetParam();
    brix::test::TempDir tmp("/tmp/vrell-im-");
    std::string dir = tmp.dir();
    SerialModule module(dir, c.kind, c.pin);
    ASSERT_TRUE(module.ok());
    SerialImSettings s;
    s.hw = c.hw;
    s.path = module.path();
    s.reset_wait_ms = 0;
    s.line_ms = 2000;
    SerialIm im(s);

    uint8_t block[kPskBlockLen], hash[32], in[32], want[32], got[32];
    derive_psk_block(kPsk, block);
    for (size_t i = 0; i < 32; ++i) {
        hash[i] = static_cast<uint8_t>(0x80 + i);
        in[i] = static_cast<uint8_t>(0xC0 + i);
    }
    // Everything between here and the end of the capture stores its result instead of asserting: a
    // failed ASSERT would leave the test with the output still captured, and the trace is needed
    // for the messages.
    testing::internal::CaptureStdout();
    int started = im.select_at_start();
    int opened = started == 0 ? im.open("010203040500", c.pin) : -1;
    int b = im.binder(hash, 32, got);
    software_binder(block, hash, want);
    // Kept as text now, because derive writes over got and the handshake secret over want.
    std::string binder_got = hex(got, 32), binder_want = hex(want, 32);
    int d = im.derive(in, 32, got);
    software_handshake_secret(block, in, want);
    im.close();
    std::string trace = testing::internal::GetCapturedStdout();
    ASSERT_EQ(started, 0) << trace;
    ASSERT_EQ(opened, 0) << trace;
    EXPECT_EQ(b, 0);
    EXPECT_EQ(binder_got, binder_want);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(hex(got, 32), hex(want, 32));
    // Neither the PIN, nor the ECDHE input, nor the handshake secret is printed.
    std::string pin = c.pin;
    EXPECT_EQ(trace.find(hex(reinterpret_cast<const uint8_t*>(pin.data()), pin.size())), std::string::npos) << trace;
    // A PIN printed as characters would not be found by the hexadecimal search above, so it is
    // looked for in that form too. Of the hw values used here, 1, 100 and 144, only 100 meets the
    // condition.
    if (c.hw >= 100 && c.hw != 144) {
        EXPECT_EQ(trace.find("user " + pin), std::string::npos) << trace;
    }
    EXPECT_EQ(trace.find(hex(in, 32)), std::string::npos) << trace;
    EXPECT_EQ(trace.find(hex(want, 32)), std::string::npos) << trace;
    // Shows that the trace was being printed; with an empty one the checks above would pass
    // without proving anything.
    EXPECT_NE(trace.find(">off"), std::string::npos) << trace;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialKinds,
                         ::testing::Values(SerialCase{1, "apdu", "4711"}, SerialCase{1, "apdu", "47114711"},
                                           SerialCase{100, "text", "4711"}, SerialCase{144, "syn", "4711"}));

// A module on the device at `path`, reset without waiting, its traffic traced.
SerialImSettings traced_settings(const std::string& path) {
    SerialImSettings s;
    s.path = path;
    s.reset_wait_ms = 0;
    return s;
}

// The trace names each command whose bytes it holds back: the PIN of VERIFY, and
// the shared secret that answers IM_ecdh.
TEST(SerialIdentityModule, TraceNamesWhatItHoldsBack) {
    brix::test::TempDir tmp("/tmp/vrell-im-");
    SerialModule module(tmp.dir(), "apdu", "4711");
    ASSERT_TRUE(module.ok());
    SerialIm im(traced_settings(module.path()));
    EccKey peer;
    uint8_t point[65], shared[32];
    ASSERT_TRUE(peer.generate() && peer.public_point(point));
    testing::internal::CaptureStdout();
    int rc = im.select_at_start() == 0 && im.open("010203040500", "4711") == 0 ? im_ecdh(im, 255, point, shared) : -1;
    im.close();
    std::string trace = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << trace;
    EXPECT_NE(trace.find("    VERIFY, 4 bytes redacted\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("    IM_ecdh, its answer redacted\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Rx: 32 bytes redacted, 90 00\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(" 0 bytes redacted"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(hex(shared, 32)), std::string::npos) << trace;
}

TEST(SerialIdentityModule, WrongPinStopsAfterOneTry) {
    brix::test::TempDir tmp("/tmp/vrell-im-");
    std::string dir = tmp.dir();
    SerialModule module(dir, "apdu", "4711");
    ASSERT_TRUE(module.ok());
    SerialImSettings s;
    s.path = module.path();
    s.reset_wait_ms = 0;
    s.quiet = true;
    SerialIm im(s);
    ASSERT_EQ(im.select_at_start(), 0);
    // One wrong PIN takes the counter from 3 to 2, so open must not try again by itself. The
    // five-digit PIN is then refused without reaching the module, and the counter stays at 2.
    EXPECT_EQ(im.open("010203040500", "0000"), kImPinRefused);
    EXPECT_EQ(module.applet()->tries_left(), 2);
    EXPECT_EQ(im.open("010203040500", "47110"), -1);
    EXPECT_EQ(module.applet()->tries_left(), 2);
}

TEST(SerialIdentityModule, SilentDeviceFailsWithinTheLineLimit) {
    brix::test::TempDir tmp("/tmp/vrell-im-");
    std::string dir = tmp.dir();
    SerialImSettings s;
    // Nothing creates this path in the new directory, so select_at_start has no device to open and
    // must return -1. Standard error is captured because a quiet run reports there.
    s.path = dir + "/missing";
    s.reset_wait_ms = 0;
    s.quiet = true;
    SerialIm im(s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(im.select_at_start(), -1);
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace vrell

namespace vrell {
namespace {

using brix::test::shell;

// Sends one line through openssl s_client and returns all it printed, errors included. The sleep
// keeps its input open long enough for the answer to arrive, and timeout ends it after 15 seconds.
// extra comes after the fixed options, so a second -ciphersuites replaces the first.
std::string s_client(int port, const std::string& psk_hex, const std::string& extra = "") {
    return shell("(echo hello vrell; sleep 2) | timeout 15 openssl s_client -quiet -psk " + psk_hex +
                 " -psk_identity Client_identity -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 " + extra +
                 " -connect 127.0.0.1:" + std::to_string(port) + " 2>&1");
}

// Bytes sent on a fresh connection, which is then left to the server to end.
void send_raw(int port, const std::string& hex_bytes, bool hold = false) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    uint8_t buf[512];
    size_t n = brix::hex_to_bytes(hex_bytes, buf, sizeof buf);
    ASSERT_EQ(::send(fd, buf, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    // Waits for the server to end the connection (or the test's own limit).
    pollfd p{fd, POLLIN, 0};
    // With hold the socket stays open and silent, so it is the server's time limit that has to end
    // it; poll returns when the server closes. 15 seconds is only the upper bound.
    if (hold) ::poll(&p, 1, 15000);
    ::close(fd);
}

// A P-256 key and a self-signed certificate for it, written as PEM for s_client.
struct TestCert {
    // The three forms go to different places: priv into the module as its key 0, der into the
    // server's settings, and the PEM file to s_client as the authority it trusts.
    sesim::Bytes priv;
    std::vector<uint8_t> der;
    std::string pem_path;
};

// On an early failure the result has empty fields; the certificate test checks der for that before
// it starts.
TestCert make_cert(const std::string& dir, const char* name) {
    TestCert t;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIGNUM* d = nullptr;
    X509* cert = X509_new();
    if (!key || !cert || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return t;
    t.priv.resize(32);
    // Padded to 32 bytes, because a private key with leading zero bytes would otherwise come out
    // shorter.
    BN_bn2binpad(d, t.priv.data(), 32);
    BN_clear_free(d);
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // Issuer and subject are the same, so the certificate can be given as its own authority with
    // -CAfile.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n > 0) t.der.assign(der, der + n);
    OPENSSL_free(der);
    t.pem_path = dir + "/" + name + ".pem";
    FILE* f = std::fopen(t.pem_path.c_str(), "w");
    if (f) {
        PEM_write_X509(f, cert);
        std::fclose(f);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return t;
}

// Runs server_run in a thread against the module on the serial device. A test calls start, lets
// its clients connect and calls finish for the server's result. connections has to match the
// clients the test makes, unless the server stops earlier, because finish waits for server_run to
// return.
class ImServer : public ::testing::Test {
protected:
    void start(int connections, int handshake_limit_s = 10, const std::vector<uint8_t>& certificate = {}) {
        ASSERT_TRUE(module_.ok());
        SerialImSettings s;
        s.path = module_.path();
        s.reset_wait_ms = 0;
        s.quiet = true;
        im_ = std::make_unique<SerialIm>(s);
        ASSERT_EQ(im_->select_at_start(), 0);
        module_access_ = std::make_unique<DeviceModuleAccess>(*im_, "010203040500", pin_);
        // Listening begins before the thread, so a client can connect as soon as start returns.
        // Port 0 leaves the choice of a free port to the system.
        listener_ = server_listen(0, &port_);
        ASSERT_GE(listener_, 0);
        ServerSettings ss;
        ss.connections = connections;
        ss.handshake_limit_s = handshake_limit_s;
        ss.quiet = true;
        ss.certificate = certificate;
        thread_ = std::thread([this, ss] {
            result_ = server_run(listener_, *module_access_, ss);
            // wolfCrypt's fixed-point cache lives per thread: free it before this one ends.
            wc_ecc_fp_free();
        });
    }
    // Can be called more than once: a joined thread and a closed listener are passed over and the
    // stored result is returned again. TearDown relies on this, and the certificate test runs
    // start a second time after it.
    int finish() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        return result_;
    }
    void TearDown() override { finish(); }

    // start hands this PIN to the server's side; the module itself keeps 4711. A test that wants a
    // wrong PIN changes it before start.
    std::string pin_ = "4711";
    // The order of these members matters: dir_ comes from tmp_, the certificate is written into
    // dir_, and module_ needs both the directory and the private key.
    brix::test::TempDir tmp_{"/tmp/vrell-im-"};
    std::string dir_ = tmp_.dir();
    TestCert cert_ = make_cert(dir_, "server");
    SerialModule module_{dir_, "apdu", "4711", cert_.priv};
    std::unique_ptr<SerialIm> im_;
    std::unique_ptr<DeviceModuleAccess> module_access_;
    // 99 is neither success nor -1, so a server that never finished cannot pass for either.
    int listener_ = -1, port_ = 0, result_ = 99;
    std::thread thread_;
};

const std::string kPskHex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

// Bad clients end only their own connection; the next client is served.
TEST_F(ImServer, OpensslPskClientIsWelcomedAfterBadClients) {
    // The five connections are three raw ones, the wrong PSK and the right one. The limit of 3
    // seconds is what ends the third client, which holds its connection open after three bytes.
    start(5, 3);
    send_raw(port_, "16030100050100000100");  // truncated ClientHello
    send_raw(port_, "1503030002022800");      // an alert, not a ClientHello
    send_raw(port_, "160301", true);          // a client that stops mid-header
    std::string wrong = s_client(port_, "ff" + kPskHex.substr(2));
    EXPECT_EQ(wrong.find("Welcome on board"), std::string::npos) << wrong;
    std::string out = s_client(port_, kPskHex);
    EXPECT_NE(out.find("Welcome on board"), std::string::npos) << out;
    EXPECT_EQ(finish(), 0);
    // A wrong binder never reached the module's PIN counter.
    EXPECT_EQ(module_.applet()->tries_left(), 3);
}

// The offered group decides: X25519 alone gets no answer (no HelloRetryRequest).
TEST_F(ImServer, ForeignGroupOrSuiteIsRefused) {
    start(2);
    std::string x =
        shell("(echo hi; sleep 1) | timeout 15 openssl s_client -quiet -psk " + kPskHex +
              " -psk_identity Client_identity -groups X25519 -connect 127.0.0.1:" + std::to_string(port_) + " 2>&1");
    EXPECT_EQ(x.find("Welcome on board"), std::string::npos) << x;
    std::string ccm = s_client(port_, kPskHex, "-ciphersuites TLS_AES_128_CCM_SHA256");
    EXPECT_EQ(ccm.find("Welcome on board"), std::string::npos) << ccm;
    EXPECT_EQ(finish(), 0);
}

std::string cert_client(int port, const std::string& ca_file) {
    return shell(
        "(echo hello vrell; sleep 2) | timeout 15 openssl s_client -quiet -verify_return_error -CAfile " + ca_file +
        " -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 -connect 127.0.0.1:" + std::to_string(port) + " 2>&1");
}

// Without a PSK the module's key 0 signs the CertificateVerify and OpenSSL checks it
// against the certificate; a certificate of another key fails there.
TEST_F(ImServer, CertificateModeIsVerifiedByOpenssl) {
    TestCert other = make_cert(dir_, "other");
    ASSERT_FALSE(cert_.der.empty());
    start(1, 10, cert_.der);
    std::string out = cert_client(port_, cert_.pem_path);
    EXPECT_NE(out.find("Welcome on board"), std::string::npos) << out;
    EXPECT_EQ(finish(), 0);

    finish();
    // Here the module still signs with the key of cert_, while the server shows the other
    // certificate. The client trusts that certificate, so it is the signature that fails. The two
    // connections are this client and the one with the foreign identity.
    start(2, 10, other.der);
    std::string bad = cert_client(port_, other.pem_path);
    EXPECT_EQ(bad.find("Welcome on board"), std::string::npos) << bad;
    EXPECT_NE(bad.find("bad signature"), std::string::npos) << bad;
    // A foreign PSK identity is refused even though the hello could do certificate mode.
    std::string foreign = shell("(echo hi; sleep 1) | timeout 15 openssl s_client -quiet -psk " + kPskHex +
                                " -psk_identity Someone -groups P-256 -CAfile " + other.pem_path +
                                " -connect 127.0.0.1:" + std::to_string(port_) + " 2>&1");
    EXPECT_EQ(foreign.find("Welcome on board"), std::string::npos) << foreign;
    EXPECT_EQ(finish(), 0);
}

TEST_F(ImServer, WrongPinStopsTheModeAtTheFirstRefusal) {
    pin_ = "0000";
    // One client is made for three allowed connections: the refused PIN has to end server_run at
    // once, or finish would go on waiting.
    start(3);
    std::string out = s_client(port_, kPskHex);
    EXPECT_EQ(out.find("Welcome on board"), std::string::npos) << out;
    EXPECT_EQ(finish(), -1);
    EXPECT_EQ(module_.applet()->tries_left(), 2);
}

}  // namespace
}  // namespace vrell

namespace vrell {
namespace {

// Reads a hello of the fuzz corpus. A file that cannot be opened gives an empty vector, which the
// size checks of the test catch.
std::vector<uint8_t> corpus_hello(const char* name) {
    std::vector<uint8_t> b;
    FILE* f = std::fopen((std::string(VRELL_HELLO_CORPUS) + "/" + name).c_str(), "rb");
    if (!f) return b;
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    if (!b.empty()) b.erase(b.begin());  // the fuzz target's selector byte
    return b;
}

// OpenSSL's own hellos, each changed in one place.
TEST(ClientHelloReader, RefusesEachFault) {
    std::vector<uint8_t> psk = corpus_hello("hello-psk"), cert = corpus_hello("hello-certificate");
    ASSERT_GT(psk.size(), 100u);
    ASSERT_GT(cert.size(), 100u);
    ClientHelloView v;
    ASSERT_EQ(read_client_hello(psk.data(), psk.size(), "Client_identity", &v), kHelloPsk);
    // Copied before v is filled again. The offset counts from after the 5-byte record header,
    // which is why the cases below add 5; the 32-byte binder is the last thing in the message.
    const size_t binder_at = v.binder_at;
    EXPECT_EQ(binder_at + 32, psk.size() - 5);
    EXPECT_EQ(v.point[0], 0x04);
    EXPECT_EQ(read_client_hello(cert.data(), cert.size(), "Client_identity", &v), kHelloCertificate);

    // Directly before the binder stands its length byte, 32, and before that the two-byte length
    // of the list, 33. Changing either by one breaks their agreement. The byte at 8 is the low
    // byte of the message length, which then claims one byte more than the record has.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        const char* identity;
    } cases[] = {
        {"foreign identity", [](std::vector<uint8_t>&) {}, "Someone"},
        {"record one byte short", [](std::vector<uint8_t>& b) { b.pop_back(); }, "Client_identity"},
        {"record one byte long", [](std::vector<uint8_t>& b) { b.push_back(0); }, "Client_identity"},
        {"not a handshake record", [](std::vector<uint8_t>& b) { b[0] = 0x17; }, "Client_identity"},
        {"not a ClientHello", [](std::vector<uint8_t>& b) { b[5] = 0x02; }, "Client_identity"},
        {"binder of 33 bytes", [binder_at](std::vector<uint8_t>& b) { b[5 + binder_at - 1] = 33; }, "Client_identity"},
        {"binders end early", [binder_at](std::vector<uint8_t>& b) { b[5 + binder_at - 2] = 32; }, "Client_identity"},
        {"message length past the record", [](std::vector<uint8_t>& b) { b[8] = static_cast<uint8_t>(b[8] + 1); },
         "Client_identity"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = psk;
        c.change(b);
        EXPECT_EQ(read_client_hello(b.data(), b.size(), c.identity, &v), kHelloRefused) << c.what;
    }
}

}  // namespace
}  // namespace vrell

namespace vrell {
namespace {

TEST(SelfTests, HmacMatchesRfc4231AndPrintsBothColumns) {
    testing::internal::CaptureStdout();
    int rc = hmac_self_test();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0) << out;
    size_t should = out.find("Should be\n");
    ASSERT_NE(should, std::string::npos);
    // The output is a title, the calculated values, the line Should be and the expected values;
    // the text before that line must equal the text after it.
    EXPECT_EQ(out.substr(std::strlen("Tests HMAC\n"), should - std::strlen("Tests HMAC\n")),
              out.substr(should + std::strlen("Should be\n")));
    // RFC 4231 case 2, as printed.
    EXPECT_NE(out.find("5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843\n"), std::string::npos);
}

TEST(SelfTests, ImExerciseRunsEveryOperation) {
    brix::test::TempDir tmp("/tmp/vrell-im-");
    SerialModule module(tmp.dir(), "apdu", "4711");
    ASSERT_TRUE(module.ok());
    SerialImSettings s;
    s.path = module.path();
    s.reset_wait_ms = 0;
    s.quiet = true;
    SerialIm im(s);
    testing::internal::CaptureStdout();
    int rc = im_self_test(im, 1, "010203040500", "4711");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0) << out;
    // The signature's first bytes: a DER SEQUENCE on one or two lines of hex.
    EXPECT_EQ(out.substr(0, 2), "30") << out;

    SerialIm im2(s);
    testing::internal::CaptureStdout();
    rc = im_self_test(im2, 1, "010203040500", "0000");
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "IM_open error\n");
}

}  // namespace
}  // namespace vrell

namespace vrell {
namespace {

// An element whose TLS application opens on the first record and then shows the
// plaintext of each record; `plain` is what it shows.
class SeeElement : public ImTransport {
public:
    explicit SeeElement(std::string plain, std::string status = "9000")
        : plain_(std::move(plain)), status_(std::move(status)) {}
    int transmit(const uint8_t* cmd, size_t len, uint8_t resp[kImResponseRoom]) override {
        sent.push_back(hex(cmd, len));
        std::string answer;
        // The length is tested first, so the P1 of the five-byte reset plays no part. After that
        // P1 decides: 00 for a record before the session is open, 01 for a record to open, and
        // anything else for plaintext to protect.
        if (len == 5) {
            answer = "9000";  // the reset
        } else if (cmd[2] == 0x00) {
            answer = "AABB9001";
        } else if (cmd[2] == 0x01) {
            answer = hex(reinterpret_cast<const uint8_t*>(plain_.data()), plain_.size()) + status_;
        } else {
            answer = "CCDD9000";
        }
        return static_cast<int>(brix::hex_to_bytes(answer, resp, kImResponseRoom));
    }
    std::vector<std::string> sent;

private:
    std::string plain_, status_;
};

// Sends the records one at a time and waits up to 3 seconds for an answer to each before sending
// the next. The answers come back in hexadecimal, each followed by a space, so two of them read
// AABB CCDD with a space at the end. Silence or a closed connection ends the exchange with what
// has arrived.
std::string exchange_records(int port, const std::vector<std::string>& records) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
    for (const std::string& r : records) {
        uint8_t buf[64];
        size_t n = brix::hex_to_bytes(r, buf, sizeof buf);
        ::send(fd, buf, n, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1) break;
        ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        got += hex(buf, static_cast<size_t>(k)) + " ";
    }
    ::close(fd);
    return got;
}

struct SeeCase {
    const char* what;
    std::string plain;
    const char* client_gets;
    const char* printed;
};

// One client connection through vrell see to `element`: the answers the client got,
// and what vrell printed on standard output and on standard error.
struct SeeRun {
    std::string got, out, err;
};

// The relay serves one connection and returns, so join ends once the client has closed. The thread
// uses element, listener and rs by reference, and they outlive it because of that join. Both
// captures are read after it, when the relay prints no more.
SeeRun see_through(SeeElement& element, const std::vector<std::string>& records) {
    SeeRun r;
    int port = 0;
    int listener = server_listen(0, &port);
    if (listener < 0) return r;
    RelaySettings rs;
    rs.see = true;
    rs.connections = 1;
    rs.record_limit_s = 3;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::thread server([&] { relay_run(listener, element, rs); });
    r.got = exchange_records(port, records);
    server.join();
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    ::close(listener);
    return r;
}

// An element that will not show the plaintext ends the connection, and vrell says
// why; one that shows none (a record without application data) lets it go on.
TEST(SeeRelay, RefusalIsSaidAndNoPlaintextGoesOn) {
    const struct {
        const char* what;
        const char* status;
        const char* client_gets;
        const char* said;
    } cases[] = {
        {"refused", "6B00", "AABB ", "vrell: the secure element refused a record: status 6B00\n"},
        {"nothing to show", "9000", "AABB ", ""},
    };
    for (const auto& c : cases) {
        // Both cases send a reset, the handshake record and the first application record, which
        // makes 3 commands; the fourth appears only where the relay goes on.
        SeeElement element("", c.status);
        // The two application records go in one send: with nothing shown, no answer
        // comes to wait for.
        SeeRun r = see_through(element, {"160301000100", "170303000100170303000100"});
        EXPECT_EQ(r.got, c.client_gets) << c.what;
        EXPECT_EQ(r.err, c.said) << c.what;
        // Refused, the connection ends at the first application record; with nothing
        // shown, the second is relayed too.
        EXPECT_EQ(element.sent.size(), c.said[0] ? 3u : 4u) << c.what;
    }
}

TEST(SeeRelay, PlaintextIsShownAndSentBackProtected) {
    // The last byte of a plaintext is its content type, printed as ptcol, and the CR LF before it
    // is left out of the line. The eight bytes of the first case thus print hello and 17. Three
    // bytes are enough to be printed and sent back; a single byte brings no second answer.
    const SeeCase cases[] = {
        {"a line", std::string("hello\r\n\x17", 8), "AABB CCDD ", "Rx: hello ptcol=17\n"},
        {"three bytes", std::string("\r\n\x16", 3), "AABB CCDD ", "Rx:  ptcol=16\n"},
        {"shorter than three bytes", std::string("\x17", 1), "AABB ", ""},
    };
    for (const SeeCase& c : cases) {
        SeeElement element(c.plain);
        SeeRun r = see_through(element, {"160301000100", "170303000100"});
        EXPECT_EQ(r.got, c.client_gets) << c.what;
        if (c.printed[0]) {
            EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.what << ": " << r.out;
        }
        // The second record went with P1 01; a P1 02 follows only for a whole plaintext.
        ASSERT_GE(element.sent.size(), 3u) << c.what;
        EXPECT_EQ(element.sent[2].substr(0, 6), "00D801") << c.what;
        // The commands are in order the reset, the first record, the opening with P1 01 and the
        // protection with P1 02; the last is missing for the short plaintext.
        bool echoed = element.sent.size() == 4 && element.sent[3].substr(0, 8) == "00D80203";
        EXPECT_EQ(echoed, c.plain.size() >= 3) << c.what;
        if (echoed) {
            // The content type was set to application data.
            EXPECT_EQ(element.sent[3].substr(element.sent[3].size() - 2), "17") << c.what;
        }
    }
}

// A device on a pseudo-terminal that answers "Ready" to the synchronisation; at
// "off" it answers "OK", hangs up without a word, or stays silent.
class PtyDevice {
public:
    enum class AtOff { answer, hang_up, stay_silent };
    explicit PtyDevice(AtOff at_off) : at_off_(at_off) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) path_ = ::ptsname(master_);
        if (!path_.empty()) thread_ = std::thread([this] { serve(); });
    }
    ~PtyDevice() { hang_up(); }
    const std::string& path() const { return path_; }
    // The device goes away: the host's side of the terminal is hung up.
    void hang_up() {
        // The thread is stopped and joined before the descriptor is closed, since serve reads from
        // it. Setting -1 makes a second call do nothing, which the destructor needs after a test
        // has hung up itself.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    void serve() {
        std::string line;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            char c;
            // Before the host opens its side, the master reports a hang-up: wait.
            if (::poll(&p, 1, 50) <= 0 || ::read(master_, &c, 1) != 1) {
                // poll returns at once while the hang-up lasts, so the pause keeps this loop from
                // using a whole processor.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // CR is dropped and LF ends a line, so a bare line end leaves line empty and is
            // answered as the synchronisation.
            if (c == '\r') continue;
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.empty()) say("Ready\r\n");
            if (line == "off" && at_off_ == AtOff::answer) say("OK\r\n");
            if (line == "off" && at_off_ == AtOff::hang_up) {
                ::close(master_);
                master_ = -1;
                return;
            }
            line.clear();
        }
    }
    void say(const char* text) {
        if (::write(master_, text, std::strlen(text)) < 0) stop_ = true;
    }

    AtOff at_off_;
    int master_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The port's failures print their designed lines with the system's error code: a
// device that is not there, one that is no terminal, one that hangs up before its
// answer (the read fails) or before the next line (the write fails), and a silent
// one (the time-out, with the trace on). -H quiet leaves them to the run's one line
// on standard error.
TEST(SerialIdentityModule, PortFailuresPrintTheirLines) {
    brix::test::TempDir tmp("/tmp/vrell-im-");
    // The numbers that end the open, GetCommState, read and write lines are Linux error codes: 2
    // for a missing file, 25 for a device that is no terminal, 5 for an input or output error
    // after the hang-up.
    struct Case {
        const char* what;
        std::string path;  // empty: the pty device
        PtyDevice::AtOff at_off;
        bool then_open;  // hang up after the start, then open: the "on" line
        bool quiet;
        const char* said;  // nullptr: nothing on standard output
    } cases[] = {
        {"missing", tmp.dir() + "/COM3", PtyDevice::AtOff::answer, false, false, "Open Serial Port Error !!! 2\n"},
        {"missing, quiet", tmp.dir() + "/COM3", PtyDevice::AtOff::answer, false, true, nullptr},
        {"no terminal", "/dev/null", PtyDevice::AtOff::answer, false, false, "GetCommState Serial Port Error !!! 25\n"},
        {"hangs up at off", "", PtyDevice::AtOff::hang_up, false, false, "Serial Error Read 5 !!!\n"},
        {"hangs up after off", "", PtyDevice::AtOff::answer, true, false, "Serial Error Write 5 !!!\n"},
        {"silent at off", "", PtyDevice::AtOff::stay_silent, false, false, "RxTimeout 300 ms\n"},
        {"silent at off, quiet", "", PtyDevice::AtOff::stay_silent, false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyDevice device(c.at_off);
        SerialImSettings s = traced_settings(c.path.empty() ? device.path() : c.path);
        s.line_ms = 300;
        s.quiet = c.quiet;
        s.report_errors = !c.quiet;
        SerialIm im(s);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int started = im.select_at_start();
        int opened = -1;
        if (c.then_open && started == 0) {
            // The start has succeeded, so the first thing to fail is the write made by open.
            device.hang_up();
            opened = im.open("010203040500", "4711");
        }
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.then_open ? opened : started, -1) << out;
        if (c.said == nullptr) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(err.compare(0, 7, "vrell: "), 0) << err;
        } else {
            EXPECT_NE(out.find(c.said), std::string::npos) << out;
        }
    }
}

}  // namespace
}  // namespace vrell
