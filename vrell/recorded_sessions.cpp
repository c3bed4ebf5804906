// The self-tests that replay the recorded sessions: the client's steps against the
// recorded server ("tclient"), and the server itself against the recorded client
// ("psk", "pki"). The identity module holds the recorded keys: 0 the client's
// ephemeral key, 1 and 2 the server's of the PSK and certificate sessions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/ecc.h>

#include <cstdio>
#include <cstring>
#include <memory>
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
const char kIdentity[] = "Client_identity";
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

// The module as the recording needs it. For the server: its ephemeral key is the
// session's recorded key, and the CertificateVerify carries the recorded signature,
// since an ECDSA signature is new each time it is made. For the client: once it has
// derived the handshake secret, the handshake hash it was derived for is printed.
class RecordedModule : public ModuleAccess {
public:
    RecordedModule(ModuleAccess& m, uint8_t key, std::vector<uint8_t> signature, const uint8_t* hash1 = nullptr)
        : m_(m), key_(key), signature_(std::move(signature)), hash1_(hash1) {}
    int open() override { return m_.open(); }
    void close() override { m_.close(); }
    int binder(const uint8_t hash[kHashLen], uint8_t out[kHashLen]) override { return m_.binder(hash, out); }
    int derive(const uint8_t shared[kHashLen], uint8_t out[kHashLen]) override {
        int rc = m_.derive(shared, out);
        if (rc == 0 && !derived && hash1_ != nullptr) print_dump("hash1", hash1_, kHashLen);
        derived = derived || rc == 0;
        return rc;
    }
    int ecdh(uint8_t key, const uint8_t point[65], uint8_t out[kHashLen]) override {
        return m_.ecdh(mapped(key), point, out);
    }
    int getkey(uint8_t key, uint8_t point[65]) override { return m_.getkey(mapped(key), point); }
    int sign(uint8_t, const uint8_t*, uint8_t* sig, size_t room) override {
        if (signature_.empty() || signature_.size() > room) return -1;
        std::memcpy(sig, signature_.data(), signature_.size());
        return static_cast<int>(signature_.size());
    }

    bool derived = false;  // the module has given a handshake secret

private:
    uint8_t mapped(uint8_t key) const { return key == kImEphemeralKey ? key_ : key; }
    ModuleAccess& m_;
    uint8_t key_;
    std::vector<uint8_t> signature_;
    const uint8_t* hash1_;
};

// The recorded server of a session, on loopback, for the client's replay: the
// client's records must be the recorded ones, and each is answered with the
// recorded server's. A record that differs is noted and the replay goes on, so that
// the client's side shows what it makes of the rest.
class RecordedServer {
public:
    RecordedServer(const RecordedSession& rs, int listener) : rs_(rs), listener_(listener) {
        thread_ = std::thread([this] { run(); });
    }
    // Waits for the replay to end; true when the client sent the recorded records.
    bool finish() {
        // A server still waiting for its client stops waiting.
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        return !mismatch_;
    }
    bool mismatch() const { return mismatch_; }

private:
    // The next record from the client: true when it is the recorded one.
    bool expect(int* fd, const char* recorded, const char* name) {
        int len = record_read(fd, buf_, sizeof buf_, kWaitS);
        if (len < 0) return false;
        std::vector<uint8_t> got(buf_, buf_ + len);
        if (name != nullptr) dump(name, got);
        if (got == unhex(recorded)) return true;
        mismatch_ = true;
        return false;
    }

    void run() {
        pollfd p{listener_, POLLIN, 0};
        int fd = ::poll(&p, 1, kWaitS * 1000) == 1 ? ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (fd < 0) return;
        // The ClientHello, read as the server reads it: PSK mode with the test identity.
        int len = record_read(&fd, buf_, sizeof buf_, kWaitS);
        if (len < 0) return;
        std::vector<uint8_t> ch(buf_, buf_ + len);
        dump("ClientHello", ch);
        dump_hash("hash0", ch.data() + kHeaderLen, ch.size() - kHeaderLen);
        ClientHelloView view;
        if (ch != unhex(rs_.client_hello) || read_client_hello(ch.data(), ch.size(), kIdentity, &view) != kHelloPsk) {
            mismatch_ = true;
            close_socket(&fd);
            return;
        }
        std::vector<uint8_t> flight = unhex(rs_.server_hello);
        dump("ServerHello", flight);
        for (const char* rec : {rs_.encrypted_extensions, rs_.server_finished}) {
            std::vector<uint8_t> r = unhex(rec);
            flight.insert(flight.end(), r.begin(), r.end());
        }
        if (record_send(&fd, flight.data(), flight.size(), kWaitS) != 0) return;
        expect(&fd, rs_.client_finished, nullptr);
        if (fd >= 0) expect(&fd, rs_.client_app, "enc");
        std::vector<uint8_t> answer = unhex(rs_.server_app);
        if (fd >= 0) record_send(&fd, answer.data(), answer.size(), kWaitS);
        close_socket(&fd);
    }

    static constexpr int kWaitS = 10;
    const RecordedSession& rs_;
    int listener_;
    bool mismatch_ = false;
    uint8_t buf_[kMaxRecord];
    std::thread thread_;
};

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
    if (module == nullptr) return -1;
    auto s = std::make_unique<ClientSession>();
    s->flags = SF_TEST_VECTORS | SF_IM_EPHEMERAL | SF_IM_DERIVE;
    s->suite = kSuiteGcm;
    s->identity = kIdentity;
    s->buffer.assign(4096, 0);
    s->key_index = kClientSessionKey;
    s->quiet = true;
    s->time_limit = 10;
    std::vector<uint8_t> random = unhex(tv::kClientRandom);
    if (random.size() != 32 || brix::hex_to_bytes(tv::kPsk, s->psk, sizeof s->psk) != kHashLen ||
        brix::hex_to_bytes(tv::kSessionId, s->session_id, sizeof s->session_id) != 32 ||
        brix::hex_to_bytes(tv::kPub0, s->client_public, sizeof s->client_public) != 65)
        return -1;
    s->recorded_random = random.data();
    derive_psk_block(s->psk, s->psk_block);
    // The handshake hash the module's derivation serves, as the recording has it.
    std::vector<uint8_t> transcript = unhex(rs.client_hello), sh = unhex(rs.server_hello);
    if (transcript.size() < kHeaderLen || sh.size() < kHeaderLen) return -1;
    transcript.erase(transcript.begin(), transcript.begin() + kHeaderLen);
    transcript.insert(transcript.end(), sh.begin() + kHeaderLen, sh.end());
    uint8_t h1[kHashLen];
    sha256(transcript.data(), transcript.size(), h1);
    RecordedModule recorded(*module, kImEphemeralKey, {}, h1);
    s->module = &recorded;

    int port = 0;
    int listener = server_listen(0, &port);
    if (listener < 0) return -1;
    s->host = "127.0.0.1";
    s->port = port;
    RecordedServer server(rs, listener);
    // The production handshake, then our request and the recorded answer.
    bool ok = client_handshake(s.get()) == 0;
    if (ok) {
        std::memcpy(s->send_area(), kRequest, sizeof kRequest - 1);
        int n = app_send(s.get(), sizeof kRequest - 1) == 0 ? app_receive(s.get()) : -1;
        if (n >= 0) dump("dec", std::vector<uint8_t>(s->receive_area(), s->receive_area() + n));
        ok = n == static_cast<int>(sizeof kAnswer - 1) && std::memcmp(s->receive_area(), kAnswer, n) == 0;
    }
    session_close(s.get());
    ok = server.finish() && ok;
    ::close(listener);
    // Without the module's handshake secret (and no recording at fault) there is no verdict.
    if (!ok && !recorded.derived && !server.mismatch()) return -1;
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
    ss.dumps = true;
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
