// The self-tests that replay the recorded sessions: the client's steps against the
// recorded server ("tclient"), and the server itself against the recorded client
// ("psk", "pki"). The identity module holds the recorded keys: 0 the client's
// ephemeral key, 1 and 2 the server's of the PSK and certificate sessions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/ecc.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "vrell/client_handshake.h"
#include "vrell/messages.h"
#include "vrell/performers.h"
#include "vrell/self_tests.h"
#include "vrell/testvectors.h"

namespace vrell {
namespace {

constexpr uint8_t kPskSessionKey = 1;
constexpr uint8_t kPkiSessionKey = 2;
constexpr uint8_t kClientSessionKey = 0;
const char kRequest[] = "GET /\r\n";
const char kAnswer[] = "Welcome on board\r\n";

std::vector<uint8_t> unhex(const char* text) {
    std::vector<uint8_t> out(std::strlen(text) / 2);
    out.resize(brix::hex_to_bytes(text, out.data(), out.size()));
    return out;
}

void dump(const char* name, const std::vector<uint8_t>& v) {
    print_dump(name, v.data(), v.size());
}

void dump_hash(const char* name, const uint8_t* p, size_t n) {
    uint8_t h[kHashLen];
    sha256(p, n, h);
    print_dump(name, h, sizeof h);
}

// The module as the recorded server saw it: its ephemeral key is the session's
// recorded key, and the CertificateVerify carries the recorded signature, since an
// ECDSA signature is new each time it is made.
class RecordedModule : public ModuleAccess {
public:
    RecordedModule(ModuleAccess& m, uint8_t key, std::vector<uint8_t> signature)
        : m_(m), key_(key), signature_(std::move(signature)) {}
    int open() override { return m_.open(); }
    void close() override { m_.close(); }
    int binder(const uint8_t hash[kHashLen], uint8_t out[kHashLen]) override { return m_.binder(hash, out); }
    int derive(const uint8_t shared[kHashLen], uint8_t out[kHashLen]) override { return m_.derive(shared, out); }
    int ecdh(uint8_t key, const uint8_t point[65], uint8_t out[kHashLen]) override {
        return m_.ecdh(mapped(key), point, out);
    }
    int getkey(uint8_t key, uint8_t point[65]) override { return m_.getkey(mapped(key), point); }
    int sign(uint8_t, const uint8_t*, uint8_t* sig, size_t room) override {
        if (signature_.empty() || signature_.size() > room) return -1;
        std::memcpy(sig, signature_.data(), signature_.size());
        return static_cast<int>(signature_.size());
    }

private:
    uint8_t mapped(uint8_t key) const { return key == kImEphemeralKey ? key_ : key; }
    ModuleAccess& m_;
    uint8_t key_;
    std::vector<uint8_t> signature_;
};

// Copies a recorded record into the session's buffer and opens it; the content
// length, or -1.
int open_recorded(ClientSession* s, const std::vector<uint8_t>& rec, uint8_t* type) {
    if (rec.size() > s->capacity()) return -1;
    std::memcpy(s->buffer.data(), rec.data(), rec.size());
    return open_record(s, rec.size(), type);
}

// Seals `len` bytes at the send area with their content type into a whole record.
std::vector<uint8_t> seal_record(ClientSession* s, size_t len, uint8_t type) {
    uint8_t* rec = s->buffer.data();
    rec[kHeaderLen + len] = type;
    size_t payload = len + 1 + kTagLen;
    const uint8_t hdr[kHeaderLen] = {0x17, 0x03, 0x03, static_cast<uint8_t>(payload >> 8),
                                     static_cast<uint8_t>(payload)};
    std::memcpy(rec, hdr, kHeaderLen);
    if (s->write_cipher.seal(rec + kHeaderLen, len + 1, rec + kHeaderLen, rec) < 0) return {};
    return std::vector<uint8_t>(rec, rec + kHeaderLen + payload);
}

int verdict(bool ok) {
    std::printf(ok ? "Test OK\n" : "Test ERROR\n");
    return ok ? 0 : -1;
}

}  // namespace

const RecordedSession& psk_session() {
    static const RecordedSession r = {tv::kPskClientHello,
                                      tv::kPskServerRandom,
                                      tv::kPskServerHello,
                                      tv::kPskEncryptedExtensions,
                                      nullptr,
                                      nullptr,
                                      tv::kPskServerFinished,
                                      tv::kPskClientCcs,
                                      tv::kPskClientFinished,
                                      tv::kPskClientApp,
                                      tv::kPskServerApp,
                                      nullptr,
                                      nullptr};
    return r;
}

const RecordedSession& pki_session() {
    static const RecordedSession r = {
        tv::kPkiClientHello,    tv::kPkiServerRandom,      tv::kPkiServerHello,    tv::kPkiEncryptedExtensions,
        tv::kPkiCertificate,    tv::kPkiCertificateVerify, tv::kPkiServerFinished, tv::kPkiClientCcs,
        tv::kPkiClientFinished, tv::kPkiClientApp,         tv::kPkiServerApp,      tv::kPkiCertificateDer,
        tv::kPkiSignature};
    return r;
}

int tclient_self_test(ModuleAccess* module, const RecordedSession& rs) {
    static ClientSession s;  // large: kept off the stack
    s.flags = SF_TEST_VECTORS | SF_IM_EPHEMERAL | SF_IM_DERIVE;
    s.suite = kSuiteGcm;
    s.identity = "Client_identity";
    s.buffer.assign(4096, 0);
    s.key_index = kClientSessionKey;
    s.module = module;
    s.quiet = true;
    if (brix::hex_to_bytes(tv::kPsk, s.psk, sizeof s.psk) != kHashLen ||
        brix::hex_to_bytes(tv::kSessionId, s.session_id, sizeof s.session_id) != 32 ||
        brix::hex_to_bytes(tv::kPub0, s.client_public, sizeof s.client_public) != 65)
        return -1;
    derive_psk_block(s.psk, s.psk_block);
    for (auto* h : {&s.hash_to_sh, &s.hash_to_ee, &s.hash_to_sfin}) h->reset();

    // 1. The ClientHello from the recorded random, session id and key share, its
    // binder from the test PSK.
    std::vector<uint8_t> random = unhex(tv::kClientRandom);
    int len = build_client_hello(&s, random.data());
    if (len < 0) return -1;
    uint8_t* hello = s.buffer.data();
    size_t msg_len = static_cast<size_t>(len) - kHeaderLen;
    uint8_t hash[kHashLen], binder[kHashLen];
    sha256(hello + kHeaderLen, msg_len - 35, hash);
    if (compute_binder(&s, hash, binder) != 0) return -1;
    std::memcpy(hello + len - 32, binder, 32);
    std::vector<uint8_t> ch(hello, hello + len);
    for (auto* h : {&s.hash_to_sh, &s.hash_to_ee, &s.hash_to_sfin}) h->update(ch.data() + kHeaderLen, msg_len);
    dump("ClientHello", ch);
    dump_hash("hash0", ch.data() + kHeaderLen, msg_len);
    if (ch != unhex(rs.client_hello)) return verdict(false);

    // 2. The server's reading of it, and the recorded server's answer.
    ClientHelloView view;
    if (read_client_hello(ch.data(), ch.size(), s.identity, &view) != kHelloPsk ||
        std::memcmp(view.point, s.client_public, 65) != 0)
        return verdict(false);
    std::vector<uint8_t> sh = unhex(rs.server_hello);
    dump("ServerHello", sh);
    ServerHelloView shv;
    if (!read_server_hello(sh.data(), sh.size(), s.suite, s.session_id, &shv)) return verdict(false);
    for (auto* h : {&s.hash_to_sh, &s.hash_to_ee, &s.hash_to_sfin})
        h->update(sh.data() + kHeaderLen, sh.size() - kHeaderLen);
    uint8_t h1[kHashLen];
    s.hash_to_sh.finish(h1);

    // 3. The module's ECDH with key 0 and its derivation of the handshake secret.
    uint8_t shared[kHashLen];
    int rc = module == nullptr ? -1 : module->open();
    if (rc == 0) rc = module->ecdh(static_cast<uint8_t>(s.key_index), shv.point, shared);
    if (module != nullptr) module->close();
    if (rc == 0) rc = compute_handshake_secret(&s, shared, s.handshake_secret);
    wipe(shared, sizeof shared);
    if (rc != 0) return -1;
    print_dump("hash1", h1, sizeof h1);
    HandshakeSecrets hs;
    derive_handshake_secrets(s.handshake_secret, h1, &hs);
    std::memcpy(s.traffic[0], hs.server_hs, kHashLen);
    std::memcpy(s.traffic[1], hs.client_hs, kHashLen);
    std::memcpy(s.master_secret, hs.master, kHashLen);
    wipe(&hs, sizeof hs);
    if (s.read_cipher.init_from_secret(s.traffic[0], s.suite) != 0 ||
        s.write_cipher.init_from_secret(s.traffic[1], s.suite) != 0)
        return -1;

    // 4. The recorded EncryptedExtensions and Finished, then our Finished, which must
    // be the recorded client's.
    uint8_t type = 0;
    int n = open_recorded(&s, unhex(rs.encrypted_extensions), &type);
    if (n < 0 || type != 0x16 || !read_encrypted_extensions(s.receive_area(), static_cast<size_t>(n)))
        return verdict(false);
    s.hash_to_ee.update(s.receive_area(), static_cast<size_t>(n));
    s.hash_to_sfin.update(s.receive_area(), static_cast<size_t>(n));
    uint8_t h2[kHashLen], expected[kHashLen], h3[kHashLen];
    s.hash_to_ee.finish(h2);
    finished_verify_data(s.traffic[0], h2, expected);
    n = open_recorded(&s, unhex(rs.server_finished), &type);
    if (n < 0 || type != 0x16 || !read_finished(s.receive_area(), static_cast<size_t>(n), expected))
        return verdict(false);
    s.hash_to_sfin.update(s.receive_area(), 36);
    s.hash_to_sfin.finish(h3);
    uint8_t* fin = s.send_area();
    fin[0] = 0x14;
    fin[1] = fin[2] = 0;
    fin[3] = 0x20;
    finished_verify_data(s.traffic[1], h3, fin + 4);
    if (seal_record(&s, 36, 0x16) != unhex(rs.client_finished)) return verdict(false);
    derive_secret(s.master_secret, "tls13 c ap traffic", h3, s.traffic[3]);
    derive_secret(s.master_secret, "tls13 s ap traffic", h3, s.traffic[2]);
    if (s.read_cipher.init_from_secret(s.traffic[2], s.suite) != 0 ||
        s.write_cipher.init_from_secret(s.traffic[3], s.suite) != 0)
        return -1;

    // 5. Our request and the recorded answer.
    std::memcpy(s.send_area(), kRequest, sizeof kRequest - 1);
    std::vector<uint8_t> enc = seal_record(&s, sizeof kRequest - 1, 0x17);
    dump("enc", enc);
    bool ok = enc == unhex(rs.client_app);
    n = open_recorded(&s, unhex(rs.server_app), &type);
    if (n >= 0) dump("dec", std::vector<uint8_t>(s.receive_area(), s.receive_area() + n));
    ok = ok && n == static_cast<int>(sizeof kAnswer - 1) && type == 0x17 &&
         std::memcmp(s.receive_area(), kAnswer, sizeof kAnswer - 1) == 0;
    s.read_cipher.clear();
    s.write_cipher.clear();
    wipe(s.handshake_secret, sizeof s.handshake_secret);
    wipe(s.master_secret, sizeof s.master_secret);
    wipe(s.traffic, sizeof s.traffic);
    return verdict(ok);
}

int server_session_test(ModuleAccess& module, const RecordedSession& rs) {
    const bool pki = rs.certificate_der != nullptr;
    std::vector<uint8_t> ch = unhex(rs.client_hello);
    std::vector<uint8_t> random = unhex(rs.server_random);
    struct Expected {
        const char* name;
        std::vector<uint8_t> record;
    };
    std::vector<Expected> flight = {{"ServerHello", unhex(rs.server_hello)},
                                    {"EncryptedExtension", unhex(rs.encrypted_extensions)}};
    if (pki) {
        flight.push_back({"EncryptedCert", unhex(rs.certificate)});
        flight.push_back({"EncryptedVerify", unhex(rs.certificate_verify)});
    }
    flight.push_back({"EncryptedFinished", unhex(rs.server_finished)});
    const std::vector<uint8_t> client[3] = {unhex(rs.client_ccs), unhex(rs.client_finished), unhex(rs.client_app)};
    std::vector<uint8_t> answer = unhex(rs.server_app);
    if (random.size() != 32) return -1;
    dump("ClientHello", ch);
    dump_hash("hash0", ch.data() + kHeaderLen, ch.size() - kHeaderLen);

    RecordedModule recorded(module, pki ? kPkiSessionKey : kPskSessionKey,
                            pki ? unhex(rs.signature) : std::vector<uint8_t>());
    ServerSettings ss;
    ss.connections = 1;
    ss.quiet = true;
    ss.record_limit_s = 10;
    ss.recorded_random = random.data();
    if (pki) ss.certificate = unhex(rs.certificate_der);
    int port = 0;
    int listener = server_listen(0, &port);
    if (listener < 0) return -1;
    std::thread server([&] {
        server_run(listener, recorded, ss);
        wc_ecc_fp_free();  // the thread's point cache
    });

    // The recorded client: its records out, the server's compared with the recording.
    bool ok = false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        record_send(&fd, ch.data(), ch.size(), 10) == 0) {
        std::vector<uint8_t> transcript(ch.begin() + kHeaderLen, ch.end());
        uint8_t buf[kMaxRecord];
        ok = true;
        for (const Expected& e : flight) {
            int len = record_read(&fd, buf, sizeof buf, 10);
            if (len < 0) {
                ok = false;
                break;
            }
            std::vector<uint8_t> got(buf, buf + len);
            dump(e.name, got);
            if (got != e.record) {
                ok = false;
                break;
            }
            if (&e == &flight.front()) {
                transcript.insert(transcript.end(), got.begin() + kHeaderLen, got.end());
                dump_hash("hash1", transcript.data(), transcript.size());
            }
        }
        for (const std::vector<uint8_t>& rec : client) ok = ok && record_send(&fd, rec.data(), rec.size(), 10) == 0;
        int len = ok ? record_read(&fd, buf, sizeof buf, 10) : -1;
        if (len > 0) dump("EncryptedAnswer", std::vector<uint8_t>(buf, buf + len));
        ok = ok && std::vector<uint8_t>(buf, buf + (len > 0 ? len : 0)) == answer;
    }
    close_socket(&fd);
    // The server has served its one connection, or gives up waiting for it.
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
    return ok ? 0 : -1;
}

}  // namespace vrell
