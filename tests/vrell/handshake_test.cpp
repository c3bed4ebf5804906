// The client handshake against a scripted server in a thread: the ClientHello's
// exact bytes, and every way a server can go wrong ending in the designed failure,
// within the time limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/ecc.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/vrell/oracle.h"
#include "tests/vrell/scripted_server.h"
#include "vrell/client_handshake.h"
#include "vrell/client_run.h"
#include "vrell/random.h"

using brix::test::Bytes;
using brix::test::from_hex;
using brix::test::to_hex;

namespace {

using brix::test::Fault;
using brix::test::kPskHex;
using brix::test::ScriptedServer;

// The lengths nest: the record holds 0106 (262) bytes and the message 0102 (258), four fewer for
// its own header. Of these, 77 come before the extensions and 00B5 (181) are the extensions, so an
// extension that grows changes all three. The name srv and the identity id are part of these sums.
TEST(ClientHello, BytesInTheirOrder) {
    vrell::ClientSession s;
    s.server_name = "srv";
    s.identity = "id";
    s.suite = vrell::kSuiteCcm;
    for (int i = 0; i < 32; i++) s.session_id[i] = static_cast<uint8_t>(0x40 + i);
    // The builder copies the 65 bytes as they are: they begin with 00, not the 04 of an
    // uncompressed point, and the expected text repeats them unchanged.
    for (int i = 0; i < 65; i++) s.client_public[i] = static_cast<uint8_t>(i);
    uint8_t random[32];
    for (int i = 0; i < 32; i++) random[i] = static_cast<uint8_t>(0x80 + i);
    int n = vrell::build_client_hello(&s, random);
    std::string point = to_hex(s.client_public, 65);
    std::string want = std::string(
                           "1603010106"
                           "01000102"
                           "0303") +
                       to_hex(random, 32) + "20" + to_hex(s.session_id, 32) +
                       "0004"
                       "1304"
                       "00FF"
                       "0100"
                       "00B5"
                       "0000"
                       "0008"
                       "0006"
                       "00"
                       "0003"
                       "737276"  // server_name "srv"
                       "000B"
                       "0004"
                       "03000102"  // ec_point_formats
                       "000A"
                       "0004"
                       "0002"
                       "0017"  // supported_groups
                       "0016"
                       "0000"
                       "0017"
                       "0000"  // encrypt_then_mac, extended_master_secret
                       "000D"
                       "0004"
                       "0002"
                       "0403"  // signature_algorithms
                       "002B"
                       "0003"
                       "02"
                       "0304"  // supported_versions
                       "002D"
                       "0002"
                       "01"
                       "01"  // psk_key_exchange_modes
                       "0033"
                       "0047"
                       "0045"
                       "0017"
                       "0041" +
                       point +
                       "0029"
                       "002D"
                       "0008"
                       "0002"
                       "6964"
                       "00000000"
                       "0021"
                       "20" +
                       std::string(64, '0');
    // The expected bytes end in the length 20 and 32 zero bytes: at this stage the binder is only
    // a place to be filled in later.
    ASSERT_GT(n, 0);
    EXPECT_EQ(to_hex(s.buffer.data(), static_cast<size_t>(n)), want);
}

TEST(ClientHello, LongNamesAreRefusedAtTheirBounds) {
    vrell::ClientSession s;
    uint8_t random[32] = {};
    // Both names are at their longest here, 250 and 212 bytes, and the hello still fits. Each is
    // then lengthened by one while the other stays at its limit.
    s.server_name = std::string(250, 'n');
    s.identity = std::string(212, 'i');
    EXPECT_GT(vrell::build_client_hello(&s, random), 0);
    s.server_name += "n";
    EXPECT_EQ(vrell::build_client_hello(&s, random), -1);
    // Back to 250, so that the next refusal is due to the identity's 213 bytes alone.
    s.server_name.pop_back();
    s.identity += "i";
    EXPECT_EQ(vrell::build_client_hello(&s, random), -1);
}

// Runs one client handshake against a server with fault f and returns its result. The pointers are
// optional outputs; the server's two flags are read after join, when its thread no longer writes
// them.
int handshake_with(const Fault& f, bool* finished_ok = nullptr, long long* ms = nullptr, bool* sent_ccs = nullptr) {
    ScriptedServer srv(f);
    vrell::ClientSession s;
    s.host = "127.0.0.1";
    s.port = srv.port();
    s.server_name = "test";
    s.suite = vrell::kSuiteGcm;
    s.time_limit = 1;
    vrell::derive_psk_block(from_hex(kPskHex).data(), s.psk_block);
    auto t0 = std::chrono::steady_clock::now();
    int rc = vrell::client_handshake(&s);
    if (ms) *ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
        // A failed handshake must have closed its socket itself and marked it with -1.
        EXPECT_EQ(s.fd, -1) << f.name;
    }
    // The client's side is closed before join, so that a server still waiting for bytes sees the
    // end of the connection.
    vrell::session_close(&s);
    srv.join();
    if (finished_ok) *finished_ok = srv.client_finished_ok;
    if (sent_ccs) *sent_ccs = srv.client_sent_ccs;
    return rc;
}

// Offsets inside the ServerHello record: 5 header, 4 message header, 2 version,
// 32 random, 1 + 32 session id, then the suite at 76.
TEST(Handshake, ScriptedServerCompletesWithAndWithoutChangeCipherSpec) {
    for (bool ccs : {true, false}) {
        Fault f{"good", nullptr};
        f.send_ccs = ccs;
        bool ok = false, answered = false;
        EXPECT_EQ(handshake_with(f, &ok, nullptr, &answered), 0) << ccs;
        EXPECT_EQ(answered, ccs) << "a ChangeCipherSpec is answered, and only then";
        EXPECT_TRUE(ok) << "client Finished, ccs " << ccs;
    }
}

TEST(Handshake, FaultyServersEndInAClosedSocket) {
    // Each function changes one field of the ServerHello. The suite is at 76 and 77, so writing 02
    // at 77 turns 1301 into 1302; after one compression byte the extensions length is at 79 and
    // 80. Counted from the end come 65 point bytes, two length bytes and, before them, the group's
    // low byte. Of the byte lists, the truncated record announces 0040 (64) bytes and holds two.
    const Fault faults[] = {
        {"foreign suite", [](Bytes& r) { r[77] = 0x02; }},
        {"foreign version", [](Bytes& r) { r[10] = 0x02; }},
        {"echoed session id differs", [](Bytes& r) { r[50] ^= 1; }},
        {"foreign group", [](Bytes& r) { r[r.size() - 65 - 3] = 0x1d; }},
        {"point off the curve", [](Bytes& r) { r[r.size() - 1] ^= 1; }},
        {"record type application data", [](Bytes& r) { r[0] = 0x17; }},
        {"handshake length too long", [](Bytes& r) { r[8] += 1; }},
        {"extensions length too long", [](Bytes& r) { r[80] += 1; }},
        {"selected identity not 0", [](Bytes& r) { r[85] = 0x7f; }},
        {"Finished does not verify", nullptr, true, true},
        {"plaintext alert", nullptr, true, false, false, {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}},
        {"truncated record", nullptr, true, false, false, {0x16, 0x03, 0x03, 0x00, 0x40, 0x02, 0x00}},
        {"record longer than the buffer", nullptr, true, false, false, {0x16, 0x03, 0x03, 0xFF, 0xFF, 0x02}},
        {"silence", nullptr, true, false, true},
    };
    for (const auto& f : faults) {
        long long ms = 0;
        EXPECT_EQ(handshake_with(f, nullptr, &ms), -1) << f.name;
        // The client's limit is 1 second; silence can end only through it, and 2500 ms leaves room
        // for a slow machine.
        EXPECT_LT(ms, 2500) << f.name;
    }
}

}  // namespace

namespace {

// A remote identity module that answers "ERROR": the main server sees a
// connection but not a byte, because the ClientHello waits for its binder.
TEST(Chained, RemoteErrorFailsTheMainHandshakeBeforeItsHello) {
    Fault f{"ERROR peer", nullptr};
    f.app_answer = "ERROR\r\n";
    ScriptedServer remote_srv(f);
    // The main server is a bare listener that never answers and only counts what it receives. Port
    // 0 lets the system choose one, which getsockname then reports.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    size_t main_bytes = 0;
    // accept returns only when the client connects and the loop ends when the client closes, so
    // the join below needs both to happen. That join also makes main_bytes readable without a
    // lock.
    std::thread main_srv([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        uint8_t buf[512];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) main_bytes += static_cast<size_t>(n);
        ::close(fd);
    });

    static vrell::RunConfig cfg;
    ASSERT_EQ(vrell::apply_word(&cfg, "rimvrell"), 0);
    cfg.main.port = ntohs(a.sin_port);
    cfg.main.server_name = "main";
    cfg.remote.port = remote_srv.port();
    cfg.remote.server_name = "remote";
    cfg.remote.time_limit = cfg.main.time_limit = 2;
    // Only the remote session gets a PSK here; the main one has to obtain its binder through the
    // remote module.
    vrell::derive_psk_block(from_hex(kPskHex).data(), cfg.remote.psk_block);
    cfg.remote.has_psk = true;
    EXPECT_EQ(vrell::client_session_run(&cfg, &cfg.main, stdin), -1);
    remote_srv.join();
    main_srv.join();
    ::close(listener);
    EXPECT_EQ(remote_srv.requests, 1) << "one ?D0, answered ERROR, and nothing more";
    EXPECT_EQ(main_bytes, 0u);
}

}  // namespace
