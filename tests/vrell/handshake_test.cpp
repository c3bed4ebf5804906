// The client handshake against a scripted server in a thread: the ClientHello's
// exact bytes, and every way a server can go wrong ending in the designed failure,
// within the time limit.
#include "vrell/client_handshake.h"

#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/ecc.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/vrell/oracle.h"
#include "vrell/random.h"

using vrell_test::Bytes;
using vrell_test::from_hex;
using vrell_test::to_hex;

namespace {

const char kPskHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ClientHello, BytesInTheirOrder) {
    vrell::ClientSession s;
    s.server_name = "srv";
    s.identity = "id";
    s.suite = vrell::kSuiteCcm;
    for (int i = 0; i < 32; i++) s.session_id[i] = static_cast<uint8_t>(0x40 + i);
    for (int i = 0; i < 65; i++) s.client_public[i] = static_cast<uint8_t>(i);
    uint8_t random[32];
    for (int i = 0; i < 32; i++) random[i] = static_cast<uint8_t>(0x80 + i);
    int n = vrell::build_client_hello(&s, random);
    std::string point = to_hex(s.client_public, 65);
    std::string want = std::string("1603010106" "01000102" "0303") + to_hex(random, 32) + "20" +
                       to_hex(s.session_id, 32) +
                       "0004" "1304" "00FF" "0100" "00B5"
                       "0000" "0008" "0006" "00" "0003" "737276"  // server_name "srv"
                       "000B" "0004" "03000102"                   // ec_point_formats
                       "000A" "0004" "0002" "0017"                // supported_groups
                       "0016" "0000" "0017" "0000"                // encrypt_then_mac, extended_master_secret
                       "000D" "0004" "0002" "0403"                // signature_algorithms
                       "002B" "0003" "02" "0304"                  // supported_versions
                       "002D" "0002" "01" "01"                    // psk_key_exchange_modes
                       "0033" "0047" "0045" "0017" "0041" + point +
                       "0029" "002D" "0008" "0002" "6964" "00000000" "0021" "20" + std::string(64, '0');
    ASSERT_GT(n, 0);
    EXPECT_EQ(to_hex(s.buffer.data(), static_cast<size_t>(n)), want);
}

TEST(ClientHello, LongNamesAreRefusedAtTheirBounds) {
    vrell::ClientSession s;
    uint8_t random[32] = {};
    s.server_name = std::string(250, 'n');
    s.identity = std::string(212, 'i');
    EXPECT_GT(vrell::build_client_hello(&s, random), 0);
    s.server_name += "n";
    EXPECT_EQ(vrell::build_client_hello(&s, random), -1);
    s.server_name.pop_back();
    s.identity += "i";
    EXPECT_EQ(vrell::build_client_hello(&s, random), -1);
}

// What the scripted server does wrong.
struct Fault {
    const char* name;
    std::function<void(Bytes& sh)> server_hello;  // edits the ServerHello record
    bool send_ccs = true;
    bool corrupt_finished = false;
    bool silent = false;
    Bytes raw = {};  // sent instead of a ServerHello when not empty
};

class ScriptedServer {
public:
    explicit ScriptedServer(const Fault& f) : fault_(f) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        join();
        ::close(listener_);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    bool client_finished_ok = false;
    bool client_sent_ccs = false;

private:
    void serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        run(fd);
        // Stay until the client has gone, so that its failure is its own.
        uint8_t drain[256];
        while (::recv(fd, drain, sizeof drain, 0) > 0) {
        }
        ::close(fd);
    }

    static void put(int fd, const Bytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

    Bytes seal(vrell::RecordCipher& c, Bytes content, uint8_t type) {
        content.push_back(type);
        size_t payload = content.size() + 16;
        Bytes rec = {0x17, 3, 3, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)};
        rec.resize(5 + payload);
        c.seal(content.data(), content.size(), rec.data() + 5, rec.data());
        return rec;
    }

    void run(int fd) {
        uint8_t buf[4096];
        int cfd = fd;
        int n = vrell::record_read(&cfd, buf, sizeof buf, 5);
        if (n < 0 || fault_.silent) return;
        if (!fault_.raw.empty()) return put(fd, fault_.raw);
        Bytes ch(buf + 5, buf + n);
        Bytes sid(ch.begin() + 39, ch.begin() + 71);
        uint16_t suite = static_cast<uint16_t>(ch[73] << 8 | ch[74]);
        static const uint8_t share_hdr[] = {0x00, 0x33, 0x00, 0x47, 0x00, 0x45, 0x00, 0x17, 0x00, 0x41};
        auto at = std::search(ch.begin(), ch.end(), share_hdr, share_hdr + sizeof share_hdr);
        Bytes client_point(at + sizeof share_hdr, at + sizeof share_hdr + 65);

        ecc_key mine, peer;
        wc_ecc_init(&mine);
        wc_ecc_init(&peer);
        wc_ecc_make_key_ex(vrell::shared_rng(), 32, &mine, ECC_SECP256R1);
        uint8_t point[65];
        word32 plen = 65;
        wc_ecc_export_x963(&mine, point, &plen);
        wc_ecc_import_x963_ex(client_point.data(), 65, &peer, ECC_SECP256R1);
        wc_ecc_set_rng(&mine, vrell::shared_rng());
        uint8_t shared[32];
        word32 slen = 32;
        wc_ecc_shared_secret(&mine, &peer, shared, &slen);
        wc_ecc_free(&mine);
        wc_ecc_free(&peer);

        Bytes body = {0x03, 0x03};
        body.insert(body.end(), 32, 0x5a);
        body.push_back(32);
        body.insert(body.end(), sid.begin(), sid.end());
        body.push_back(static_cast<uint8_t>(suite >> 8));
        body.push_back(static_cast<uint8_t>(suite));
        body.push_back(0);
        Bytes ext = {0x00, 0x29, 0x00, 0x02, 0x00, 0x00, 0x00, 0x2B, 0x00, 0x02, 0x03, 0x04,
                     0x00, 0x33, 0x00, 0x45, 0x00, 0x17, 0x00, 0x41};
        ext.insert(ext.end(), point, point + 65);
        body.push_back(static_cast<uint8_t>(ext.size() >> 8));
        body.push_back(static_cast<uint8_t>(ext.size()));
        body.insert(body.end(), ext.begin(), ext.end());
        Bytes sh = {0x02, 0x00, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
        sh.insert(sh.end(), body.begin(), body.end());
        Bytes rec = {0x16, 0x03, 0x03, static_cast<uint8_t>(sh.size() >> 8), static_cast<uint8_t>(sh.size())};
        rec.insert(rec.end(), sh.begin(), sh.end());
        if (fault_.server_hello) fault_.server_hello(rec);
        put(fd, rec);

        vrell::Sha256 t;
        t.update(ch.data(), ch.size());
        t.update(sh.data(), sh.size());
        uint8_t h1[32], block[64], hs[32];
        vrell::Sha256 t1;
        t1.update(ch.data(), ch.size());
        t1.update(sh.data(), sh.size());
        t1.finish(h1);
        vrell::derive_psk_block(from_hex(kPskHex).data(), block);
        vrell::software_handshake_secret(block, shared, hs);
        vrell::HandshakeSecrets sec;
        vrell::derive_handshake_secrets(hs, h1, &sec);
        uint8_t key[16], iv[12];
        vrell::RecordCipher w, r;
        vrell::traffic_key_iv(sec.server_hs, key, iv);
        w.init(key, iv, suite);
        vrell::traffic_key_iv(sec.client_hs, key, iv);
        r.init(key, iv, suite);
        if (fault_.send_ccs) put(fd, {0x14, 3, 3, 0, 1, 1});
        Bytes ee = {0x08, 0, 0, 2, 0, 0};
        t.update(ee.data(), ee.size());
        put(fd, seal(w, ee, 0x16));
        vrell::Sha256 t2;
        t2.update(ch.data(), ch.size());
        t2.update(sh.data(), sh.size());
        t2.update(ee.data(), ee.size());
        uint8_t h2[32], vd[32];
        t2.finish(h2);
        vrell::finished_verify_data(sec.server_hs, h2, vd);
        if (fault_.corrupt_finished) vd[31] ^= 1;
        Bytes fin = {0x14, 0, 0, 32};
        fin.insert(fin.end(), vd, vd + 32);
        put(fd, seal(w, fin, 0x16));
        // The client's Finished (after its ChangeCipherSpec when we sent one).
        n = vrell::record_read(&cfd, buf, sizeof buf, 5);
        if (n == 6 && buf[0] == 0x14) {
            client_sent_ccs = true;
            n = vrell::record_read(&cfd, buf, sizeof buf, 5);
        }
        if (n > 5) client_finished_ok = r.open(buf, n - 5, buf + 5, buf + 5) == 37 && buf[5] == 0x14;
    }

    Fault fault_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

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
        EXPECT_EQ(s.fd, -1) << f.name;
    }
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
        EXPECT_LT(ms, 2500) << f.name;
    }
}

}  // namespace
