// A TLS 1.3 server in a thread that the test scripts: it completes the PSK
// handshake with the test PSK, or goes wrong in one chosen way.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/ecc.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "tests/vrell/oracle.h"
#include "vrell/key_schedule.h"
#include "vrell/random.h"
#include "vrell/record.h"

namespace brix::test {

inline constexpr char kPskHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// What the scripted server does wrong.
struct Fault {
    const char* name;
    std::function<void(Bytes& sh)> server_hello;  // edits the ServerHello record
    bool send_ccs = true;
    bool corrupt_finished = false;
    bool silent = false;
    Bytes raw = {};  // sent instead of a ServerHello when not empty
    // After the handshake, each application record is answered with this text.
    std::string app_answer = {};
    // Or computed from each request, when set.
    std::function<std::string(const std::string&)> app_reply = {};
    // Or these records, sealed with the server's application keys (or not), sent
    // instead of the first answer; then the server hangs up or stays silent.
    std::function<Bytes(vrell::RecordCipher& w)> app_records = {};
    bool hang_up = false;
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
    int requests = 0;  // application records answered

    // A protected record of `type` holding `content`.
    static Bytes seal(vrell::RecordCipher& c, Bytes content, uint8_t type) {
        content.push_back(type);
        size_t payload = content.size() + 16;
        Bytes rec = {0x17, 3, 3, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)};
        rec.resize(5 + payload);
        c.seal(content.data(), content.size(), rec.data() + 5, rec.data());
        return rec;
    }

private:
    void serve() {
        // wolfCrypt keeps a fixed-point cache per thread: free it before this thread
        // ends, or every scripted server leaves it behind.
        struct FreeEccCache {
            ~FreeEccCache() { wc_ecc_fp_free(); }
        } free_cache;
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        run(&fd);
        if (fd < 0) return;
        // Stay until the client has gone, so that its failure is its own.
        uint8_t drain[256];
        while (::recv(fd, drain, sizeof drain, 0) > 0) {
        }
        ::close(fd);
    }

    static void put(int fd, const Bytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

    // The reader closes the socket on failure and sets *pfd to -1.
    void run(int* pfd) {
        uint8_t buf[4096];
        int& cfd = *pfd;
        const int fd = cfd;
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
        Bytes ext = {0x00, 0x29, 0x00, 0x02, 0x00, 0x00, 0x00, 0x2B, 0x00, 0x02,
                     0x03, 0x04, 0x00, 0x33, 0x00, 0x45, 0x00, 0x17, 0x00, 0x41};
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
        vrell::TrafficSecrets sec;
        uint8_t master[32];
        vrell::derive_handshake_secrets(hs, h1, &sec, master);
        uint8_t key[16], iv[12];
        vrell::RecordCipher w, r;
        vrell::traffic_key_iv(sec.server_handshake, key, iv);
        w.init(key, iv, suite);
        vrell::traffic_key_iv(sec.client_handshake, key, iv);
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
        vrell::finished_verify_data(sec.server_handshake, h2, vd);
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
        if (!client_finished_ok || (fault_.app_answer.empty() && !fault_.app_reply && !fault_.app_records)) return;
        // Application keys over ClientHello..server Finished.
        t2.update(ch.data(), ch.size());
        t2.update(sh.data(), sh.size());
        t2.update(ee.data(), ee.size());
        t2.update(fin.data(), fin.size());
        uint8_t h3[32];
        t2.finish(h3);
        vrell::derive_application_secrets(master, h3, &sec);
        w.init_from_secret(sec.server_application, suite);
        r.init_from_secret(sec.client_application, suite);
        for (int i = 0; i < 16; i++) {
            n = vrell::record_read(&cfd, buf, sizeof buf, 5);
            int m = n > 5 ? r.open(buf, n - 5, buf + 5, buf + 5) : -1;
            if (m <= 0 || buf[5 + m - 1] != 0x17) return;  // close_notify or junk ends it
            requests++;
            if (fault_.app_records) {
                put(fd, fault_.app_records(w));
                if (fault_.hang_up) {
                    ::close(cfd);
                    cfd = -1;
                }
                return;
            }
            std::string reply = fault_.app_answer;
            if (fault_.app_reply) reply = fault_.app_reply(std::string(reinterpret_cast<char*>(buf + 5), m - 1));
            put(fd, seal(w, Bytes(reply.begin(), reply.end()), 0x17));
        }
    }

    Fault fault_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace brix::test
