/*
 * Runs a small TLS 1.3 server on loopback that takes one connection at a time and leaves the
 * private-key work to an identity module. server_run accepts a client and passes a fresh
 * Connection to serve, which parses the ClientHello, lets the module compute the secrets, sends
 * the server's flight, checks the client's Finished, then answers one application message and
 * closes. The Connection's transcript ties the steps together: each hash covers the messages added
 * so far, so the order of appending, hashing and sending is part of the protocol. The record
 * buffer is shared too, as the ServerHello is built over the received ClientHello.
 */
#include "vrell/server_handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "vrell/clock.h"
#include "vrell/dump.h"
#include "vrell/ecc_key.h"
#include "vrell/random.h"
#include "vrell/record.h"

namespace vrell {
namespace {

using brix::ByteReader;

// A ClientHello that does not fit is refused, and so is a certificate whose record
// would not; records after the ClientHello may have the protocol's full size.
constexpr size_t kHelloRoom = 4095;
// Limits the Certificate message and its record overhead together; send_certificate checks it
// before allocating.
constexpr size_t kCertificateRoom = 4095;
// A DER-encoded P-256 signature takes at most 72 bytes, so this leaves some room.
constexpr size_t kMaxSignature = 80;
// What the linger after close_notify reads at most.
constexpr size_t kLingerMax = 4 * kMaxRecord;
// The complete ChangeCipherSpec record, header included; the client's must match all six bytes.
constexpr uint8_t kCcs[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
const char kWelcome[] = "Welcome on board\r\n";

// The reader is taken by value, so the search does not move the caller's position. An odd last
// byte is ignored here; callers that care check for an even length first.
bool list_has_u16(ByteReader list, uint16_t want) {
    uint16_t v;
    while (list.remaining() >= 2) {
        list.get_u16(&v);
        if (v == want) return true;
    }
    return false;
}

// One connection's state; secrets are wiped when it ends.
struct Connection : RecordLayer {
    Connection() : RecordLayer(Side::server) {}
    // A destructor does the wiping because serve has many early returns, and each must clear the
    // secrets.
    ~Connection() {
        wipe(hs_secret, sizeof hs_secret);
        wipe(master, sizeof master);
    }
    // Handshake messages in order, from the ClientHello on, without record headers, content types
    // or tags.
    std::vector<uint8_t> transcript;
    // Filled by module_steps and consumed by derive_handshake_secrets, which in turn fills master.
    uint8_t hs_secret[kHashLen] = {};
    uint8_t master[kHashLen] = {};

    // Covers what has been appended up to the call, so moving a call across a send_message changes
    // the result.
    void hash(uint8_t out[kHashLen]) const { sha256(transcript.data(), transcript.size(), out); }
    // A handshake message into the transcript, and out sealed.
    int send_message(const uint8_t* msg, size_t len) {
        // Tested before the copy, which has no bound of its own. The message enters the transcript
        // in plain form, as both sides hash it before protection.
        if (len > max_data()) return fail("a handshake message does not fit a record");
        transcript.insert(transcript.end(), msg, msg + len);
        std::memcpy(send_area(), msg, len);
        return send(len, kHandshake);
    }
};

// Without a PSK the handshake secret is computed here from the module's ECDH result.
void handshake_secret_without_psk(const uint8_t shared[kHashLen], uint8_t out[kHashLen]) {
    uint8_t zeros[kHashLen] = {}, early[kHashLen], derived[kHashLen];
    // The TLS 1.3 key schedule with 32 zero bytes in place of the PSK: extract the early secret,
    // derive from it over the hash of nothing, then use that as the salt to extract from the ECDH
    // result.
    hkdf_extract(zeros, sizeof zeros, zeros, early);
    derive_secret(early, "tls13 derived", empty_hash(), derived);
    hkdf_extract(derived, sizeof derived, shared, out);
    wipe(early, sizeof early);
    wipe(derived, sizeof derived);
}

// The module's part of the handshake: in PSK mode the binder first, then ECDH with
// key 255, the handshake secret (derived by the module in PSK mode) and key 255's
// public point.
int module_steps(Connection& c, ModuleAccess& m, HelloMode mode, const ClientHelloView& ch, const uint8_t* msg,
                 uint8_t server_point[65]) {
    uint8_t hash[kHashLen], binder[kHashLen], shared[kHashLen];
    // The client's point must lie on the curve: the module keeps key 255 across
    // connections, so an invalid point would let a client probe it.
    if (!point_on_p256(ch.point)) return c.fail("the client's key share is not a point of P-256");
    // The code is returned unchanged, not folded into -1, so that a refused PIN reaches server_run
    // and stops it.
    int rc = m.open();
    if (rc != 0) {
        c.fail("the identity module did not open");
        return rc;
    }
    const char* why = "the identity module failed";
    if (mode == kHelloPsk) {
        // The binder covers the ClientHello from its handshake header up to, but not including,
        // the list of binders. Checking it before the ECDH step means a client without the PSK
        // gets no key operation.
        sha256(msg, ch.truncated_len, hash);
        rc = m.binder(hash, binder);
        if (rc == 0 && !equal_ct(binder, msg + ch.binder_at, kHashLen)) {
            rc = -1;
            why = "the client's PSK binder does not verify";
        }
    }
    if (rc == 0) rc = m.ecdh(kImEphemeralKey, ch.point, shared);
    if (rc == 0) {
        if (mode == kHelloPsk)
            rc = m.derive(shared, c.hs_secret);
        else
            handshake_secret_without_psk(shared, c.hs_secret);
    }
    // The point must come from the same key 255 that did the ECDH; the client would otherwise
    // compute another secret.
    if (rc == 0) rc = m.getkey(kImEphemeralKey, server_point);
    // Reached with rc zero or not, so a failed step does not leave the module open.
    m.close();
    wipe(shared, sizeof shared);
    return rc == 0 ? 0 : c.fail(why);
}

// Certificate and CertificateVerify, signed by the module's key 0.
int send_certificate(Connection& c, ModuleAccess& m, const ServerSettings& s) {
    size_t l = s.certificate.size();
    // The 13 extra bytes are 4 for the handshake header, 1 for the empty context, 3 for the list
    // length, 3 for the certificate length and 2 for the empty extensions. A 500-byte certificate
    // makes a 513-byte message.
    if (l == 0 || l + 13 > kCertificateRoom - kRecordOverhead) return c.fail("the certificate does not fit a record");
    // One entry, the certificate without extensions, and an empty request context.
    std::vector<uint8_t> msg(l + 13);
    brix::ByteWriter w(msg.data(), msg.size());
    brix::ByteWriter content_part, list, entry, extensions;
    // Each nested writer is closed before its parent, since closing settles the length prefix. The
    // extensions belong to the list after the closed entry, not inside the entry.
    bool ok = w.add_u8(0x0B) && w.add_u24_prefixed(&content_part) && content_part.add_u8(0x00) &&
              content_part.add_u24_prefixed(&list) && list.add_u24_prefixed(&entry) &&
              entry.add_bytes(s.certificate.data(), l) && entry.close() && list.add_u16_prefixed(&extensions) &&
              extensions.close() && list.close() && content_part.close();
    if (!ok || w.written() != msg.size()) return c.fail("the certificate does not fit a record");
    // Has to precede c.hash below, because the signature covers the transcript up to and including
    // this Certificate.
    if (c.send_message(msg.data(), msg.size()) != 0) return -1;

    static const char kContext[] = "TLS 1.3, server CertificateVerify";
    // The signed content is 64 spaces, the 33-character context with its zero byte and the 32-byte
    // transcript hash: 64 + 34 + 32 = 130 bytes. The module receives its digest, not the content.
    uint8_t content[64 + sizeof kContext + kHashLen], digest[kHashLen];
    std::memset(content, 0x20, 64);
    std::memcpy(content + 64, kContext, sizeof kContext);  // with its zero byte
    c.hash(content + 64 + sizeof kContext);
    sha256(content, sizeof content, digest);
    // The signature is written behind 8 free bytes, which the header fills once the length is
    // known.
    uint8_t cv[8 + kMaxSignature];
    int rc = m.open();
    int sig_len = rc == 0 ? m.sign(kImSigningKey, digest, cv + 8, kMaxSignature) : -1;
    m.close();
    if (rc != 0) {
        c.fail("the identity module did not open");
        return rc;
    }
    // Catches negative results as well as lengths below 8, the size of the shortest DER signature
    // holding two one-byte integers.
    if (sig_len < 8) return c.fail("the identity module did not sign");
    if (s.dumps) print_dump("sign", cv + 8, static_cast<size_t>(sig_len));
    // The body adds two bytes of scheme and two of signature length. For a 71-byte signature it is
    // 75, so the header reads 0F 00 00 4B 04 03 00 47 and the message has 79 bytes.
    size_t body = 4 + static_cast<size_t>(sig_len);
    const uint8_t head[8] = {0x0F, 0x00, static_cast<uint8_t>(body >> 8),    static_cast<uint8_t>(body),
                             0x04, 0x03, static_cast<uint8_t>(sig_len >> 8), static_cast<uint8_t>(sig_len)};
    std::memcpy(cv, head, sizeof head);
    return c.send_message(cv, 4 + body);
}

// After our close_notify the client's last records and its own close_notify are
// read and dropped, for one record's wait: closing with them unread would reset the
// connection, and the client could lose the answer.
void linger(Connection& c) {
    if (c.fd < 0) return;
    ::shutdown(c.fd, SHUT_WR);
    // One deadline for the whole loop: a client that keeps sending small pieces does not extend
    // it, and kLingerMax bounds the bytes as well.
    const long long until = now_ms() + 1000LL * c.wait_s();
    uint8_t scrap[4096];
    for (size_t total = 0; total < kLingerMax;) {
        long long left = ms_left(until);
        pollfd p{c.fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = ::recv(c.fd, scrap, sizeof scrap, 0);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
}

// 0 when the connection completed, -1 when it ended early (c.failure tells why),
// kImPinRefused when the module refused the PIN.
int serve(Connection& c, ModuleAccess& m, const ServerSettings& s) {
    // The returned length includes the record header, which is why msg and msg_len below step over
    // kHeaderLen.
    int len = c.read_record(kHelloRoom);
    ClientHelloView ch;
    if (len < 0) return -1;
    HelloMode mode = read_client_hello(c.buffer.data(), static_cast<size_t>(len), s.identity, &ch);
    if (mode == kHelloRefused) return c.fail("the ClientHello is not one this server takes");
    if (mode == kHelloCertificate && s.certificate.empty())
        return c.fail("the client has no PSK for this server and no certificate is set");
    // Points into the record buffer and is good until the ServerHello is written there, so
    // module_steps, which reads the binder through it, must run first.
    const uint8_t* msg = c.buffer.data() + kHeaderLen;
    size_t msg_len = static_cast<size_t>(len) - kHeaderLen;
    c.transcript.assign(msg, msg + msg_len);

    uint8_t server_point[65];
    int rc = module_steps(c, m, mode, ch, msg, server_point);
    if (rc != 0) return rc;

    // ServerHello, in the clear.
    uint8_t random[32];
    // A recorded random makes the ServerHello reproducible, so a session can be compared with its
    // recording byte for byte.
    if (s.recorded_random != nullptr)
        std::memcpy(random, s.recorded_random, sizeof random);
    else if (random_bytes(random, sizeof random) != 0)
        return c.fail("no random for the ServerHello");
    // Selects the client's PSK number 0, the one identity the parser accepts.
    static const uint8_t psk_ext[] = {0x00, 0x29, 0x00, 0x02, 0x00, 0x00};
    // The key_share extension for P-256. Its length 0x45 is 69: two bytes of group, two of key
    // length and the 65-byte point that follows.
    static const uint8_t share_head[] = {0x00, 0x33, 0x00, 0x45, 0x00, 0x17, 0x00, 0x41};
    static const uint8_t versions[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
    uint8_t* sh = c.buffer.data();
    brix::ByteWriter w(sh, c.buffer.size());
    brix::ByteWriter record, hello, session_id, exts;
    // Echoes the client's session ID, as TLS 1.3 requires, and picks suite 0x1301, which the
    // parser made sure was offered. The PSK extension goes in just for PSK mode.
    bool ok = w.add_u8(0x16) && w.add_u16(0x0303) && w.add_u16_prefixed(&record) && record.add_u8(0x02) &&
              record.add_u24_prefixed(&hello) && hello.add_u16(0x0303) && hello.add_bytes(random, sizeof random) &&
              hello.add_u8_prefixed(&session_id) && session_id.add_bytes(ch.session_id, ch.session_id_len) &&
              session_id.close() && hello.add_u16(0x1301) && hello.add_u8(0) && hello.add_u16_prefixed(&exts) &&
              (mode != kHelloPsk || exts.add_bytes(psk_ext, sizeof psk_ext)) &&
              exts.add_bytes(share_head, sizeof share_head) && exts.add_bytes(server_point, 65) &&
              exts.add_bytes(versions, sizeof versions) && exts.close() && hello.close() && record.close();
    if (!ok) return c.fail("the ServerHello does not fit the record buffer");
    const size_t n = w.written();
    c.transcript.insert(c.transcript.end(), sh + kHeaderLen, sh + n);
    uint8_t h[kHashLen];
    c.hash(h);
    // The hash must cover exactly ClientHello and ServerHello, so it is taken before
    // EncryptedExtensions is appended.
    derive_handshake_secrets(c.hs_secret, h, &c.traffic, c.master);
    if (s.dumps) print_dump("SH_hash", h, sizeof h);
    // Sent directly because this record goes unprotected; the handshake keys are installed right
    // after it, and the later messages are sealed.
    if (record_send(&c.fd, sh, n, c.wait_s()) != 0) return c.fail("the client stopped taking data");
    if (c.install_handshake_keys(kSuiteGcm) != 0) return c.fail("the handshake keys could not be installed");

    // EncryptedExtensions and Finished.
    const uint8_t ee[] = {0x08, 0x00, 0x00, 0x02, 0x00, 0x00};
    if (c.send_message(ee, sizeof ee) != 0) return -1;
    if (mode == kHelloCertificate) {
        rc = send_certificate(c, m, s);
        if (rc != 0) return rc;
    }
    uint8_t fin[4 + kHashLen] = {0x14, 0x00, 0x00, 0x20};
    // Covers everything before Finished, including Certificate and CertificateVerify when they
    // were sent.
    c.hash(h);
    finished_verify_data(c.traffic.server_handshake, h, fin + 4);
    if (c.send_message(fin, sizeof fin) != 0) return -1;

    // The client's optional ChangeCipherSpec, then its Finished.
    uint8_t h3[kHashLen], expected[kHashLen];
    // Now includes the server's Finished. This one hash serves twice: for the value expected from
    // the client and, further down, for the application secrets, which do not cover the client's
    // Finished.
    c.hash(h3);
    finished_verify_data(c.traffic.client_handshake, h3, expected);
    len = c.read_record(c.capacity());
    if (len < 0) return -1;
    // The ChangeCipherSpec arrives unprotected, so it is recognised by its outer type before
    // anything is decrypted. One is accepted, and the record after it goes to c.open.
    if (c.buffer[0] == kChangeCipherSpec) {
        if (len != static_cast<int>(sizeof kCcs) || std::memcmp(c.buffer.data(), kCcs, sizeof kCcs) != 0)
            return c.fail("the client sent a malformed ChangeCipherSpec");
        len = c.read_record(c.capacity());
        if (len < 0) return -1;
    }
    uint8_t type = 0;
    int got = c.open(static_cast<size_t>(len), &type);
    if (got < 0) return -1;
    if (s.dumps) print_dump("hash", h3, sizeof h3);
    // The message must be exactly 36 bytes: the 4-byte header, which is the same as in the
    // server's own Finished, and 32 bytes of verify data.
    if (got != 4 + static_cast<int>(kHashLen) || type != kHandshake || std::memcmp(c.receive_area(), fin, 4) != 0 ||
        !equal_ct(c.receive_area() + 4, expected, kHashLen))
        return c.fail("the client's Finished does not verify");
    // Application keys come after the client's Finished has been checked, so no application data
    // is taken from a client that has not proved the handshake.
    derive_application_secrets(c.master, h3, &c.traffic);
    if (c.install_application_keys(kSuiteGcm) != 0) return c.fail("the application keys could not be installed");

    // One application message, answered; then close_notify.
    got = c.receive_application();
    if (got < 0) return -1;
    if (!s.quiet) std::printf("%.*s\n", got, reinterpret_cast<const char*>(c.receive_area()));
    // The client's plaintext is cleared once it has been shown.
    wipe(c.receive_area(), static_cast<size_t>(got));
    std::memcpy(c.send_area(), kWelcome, sizeof kWelcome - 1);
    // Sends 18 bytes; the string's closing zero is left out.
    if (c.send(sizeof kWelcome - 1, kApplicationData) != 0) return -1;
    c.send_close_notify();
    linger(c);
    return 0;
}

}  // namespace

// Fills out while parsing, so its fields mean something just when the result is not kHelloRefused.
// The offsets it stores count from the handshake header, not from the record header.
HelloMode read_client_hello(const uint8_t* record, size_t len, const std::string& identity, ClientHelloView* out) {
    const HelloMode refused = kHelloRefused;
    ByteReader rec(record, len);
    uint8_t type, major, minor, msg_type;
    uint32_t msg_len;
    ByteReader body(nullptr, 0), hello(nullptr, 0);
    // The record must hold one whole ClientHello and nothing more; one split over several records,
    // or followed by other bytes, is refused.
    if (!rec.get_u8(&type) || type != 0x16 || !rec.get_u8(&major) || major != 0x03 || !rec.get_u8(&minor) ||
        !rec.get_u16_prefixed(&body) || rec.remaining() != 0)
        return refused;
    const uint8_t* msg = body.data();
    if (!body.get_u8(&msg_type) || msg_type != 0x01 || !body.get_u24(&msg_len) || !body.get_bytes(&hello, msg_len) ||
        body.remaining() != 0)
        return refused;
    uint16_t version;
    ByteReader sid(nullptr, 0), suites(nullptr, 0), comp(nullptr, 0), exts(nullptr, 0);
    if (!hello.get_u16(&version) || version != 0x0303 || !hello.skip(32) || !hello.get_u8_prefixed(&sid) ||
        sid.remaining() > 32 || !hello.get_u16_prefixed(&suites) || suites.remaining() == 0 ||
        suites.remaining() % 2 != 0 || !list_has_u16(suites, 0x1301) || !hello.get_u8_prefixed(&comp) ||
        !hello.get_u16_prefixed(&exts) || hello.remaining() != 0)
        return refused;
    bool null_comp = false;
    // The list may hold other methods, but null compression must be among them.
    for (uint8_t c; comp.get_u8(&c);) null_comp |= c == 0;
    if (!null_comp) return refused;
    // Copied out because the ServerHello that echoes it is later written over this same buffer.
    // The limit of 32 was checked above.
    out->session_id_len = sid.remaining();
    std::memcpy(out->session_id, sid.data(), sid.remaining());

    // groups starts as true so that a client leaving out supported_groups is judged by its key
    // share alone; the other flags need their extension.
    bool versions = false, share = false, modes = false, groups = true, ecdsa = false;
    out->psk = false;
    while (exts.remaining() > 0) {
        uint16_t ext_type;
        ByteReader ext(nullptr, 0), list(nullptr, 0);
        if (out->psk || !exts.get_u16(&ext_type) || !exts.get_u16_prefixed(&ext)) return refused;
        switch (ext_type) {
            case 0x000A:
                if (!ext.get_u16_prefixed(&list) || ext.remaining() != 0 || list.remaining() % 2 != 0) return refused;
                groups = list_has_u16(list, 0x0017);
                break;
            case 0x000D:
                // A malformed list only withholds certificate mode.
                if (ext.get_u16_prefixed(&list) && ext.remaining() == 0 && list.remaining() > 0 &&
                    list.remaining() % 2 == 0)
                    ecdsa = list_has_u16(list, 0x0403);
                break;
            case 0x002B: {
                uint8_t n;
                // The one-byte length must cover the rest of the extension exactly. With 04 03 04
                // 03 03, n is 4 and the list offers 0x0304, TLS 1.3.
                if (!ext.get_u8(&n) || n != ext.remaining() || n % 2 != 0) return refused;
                versions = list_has_u16(ext, 0x0304);
                break;
            }
            case 0x002D: {
                uint8_t m;
                if (!ext.get_u8_prefixed(&list) || ext.remaining() != 0) return refused;
                while (list.get_u8(&m)) modes |= m == 0x01;
                break;
            }
            case 0x0033:
                if (!ext.get_u16_prefixed(&list) || ext.remaining() != 0) return refused;
                // Shares for other groups are stepped over. A second P-256 share is refused, as is
                // one that is not an uncompressed point of 65 bytes; whether it lies on the curve
                // is tested in module_steps.
                while (list.remaining() > 0) {
                    uint16_t group;
                    ByteReader key(nullptr, 0);
                    if (!list.get_u16(&group) || !list.get_u16_prefixed(&key)) return refused;
                    if (group == 0x0017) {
                        if (share || key.remaining() != 65 || key.data()[0] != 0x04) return refused;
                        std::memcpy(out->point, key.data(), 65);
                        share = true;
                    }
                }
                break;
            case 0x0029: {
                ByteReader ids(nullptr, 0), id(nullptr, 0), binders(nullptr, 0), binder(nullptr, 0);
                // Exactly one identity is taken. The four bytes skipped are its ticket age, which
                // is not evaluated.
                if (!ext.get_u16_prefixed(&ids) || !ids.get_u16_prefixed(&id) || !ids.skip(4) || ids.remaining() != 0)
                    return refused;
                // An unknown identity ends the handshake even if the client could also have used a
                // certificate.
                if (id.remaining() != identity.size() || std::memcmp(id.data(), identity.data(), identity.size()) != 0)
                    return refused;
                // ext now stands at the length of the binder list, where the binder's hash has to
                // stop. If that offset is 200, the list length takes two bytes and the binder
                // length one, so binder_at becomes 203 and the message ends at 235.
                out->truncated_len = static_cast<size_t>(ext.data() - msg);
                // One binder of hash length, with no extension after it: TLS 1.3 requires the PSK
                // extension to be last, so that the truncated hash covers all the others.
                if (!ext.get_u16_prefixed(&binders) || ext.remaining() != 0 || !binders.get_u8_prefixed(&binder) ||
                    binder.remaining() != kHashLen || binders.remaining() != 0 || exts.remaining() != 0)
                    return refused;
                out->binder_at = static_cast<size_t>(binder.data() - msg);
                out->psk = true;
                break;
            }
            default:
                break;
        }
    }
    if (!groups || !versions || !share) return refused;
    // A PSK client must also offer mode 1, PSK with ECDH, since an ECDH share goes into the secret
    // here in either mode.
    if (out->psk) return modes ? kHelloPsk : refused;
    return ecdsa ? kHelloCertificate : refused;
}

// Port 0 lets the system choose a free port; getsockname then reads it back for bound, which may
// be null. The caller owns the returned descriptor.
int server_listen(int port, int* bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    // The conditions stop at the first failure, so a failed socket is not passed on, and the
    // shared error path closes a descriptor that was opened.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 5) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        std::printf("Error, Server daemon !!!\n");
        if (fd >= 0) ::close(fd);
        return -1;
    }
    if (bound) *bound = ntohs(a.sin_port);
    return fd;
}

int server_run(int listener, ModuleAccess& module, const ServerSettings& s) {
    for (int served = 0; s.connections == 0 || served < s.connections; ++served) {
        if (!s.quiet) std::printf("\nServer TLS13 Ready...\n");
        // Built anew for each round, so transcript, keys and secrets do not carry over from one
        // client to the next.
        Connection c;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        for (;;) {
            c.fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (c.fd >= 0) break;
            // These errors mean the listener itself is unusable, and retrying would loop without
            // end.
            if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return -1;
            // Out of descriptors or an aborted connection: wait a little, try again.
            ::poll(nullptr, 0, 100);
        }
        char addr[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        if (!s.quiet) std::printf("Connexion from: %s\n", addr);
        // Counted from the accept, so the time spent waiting for a client is not charged to its
        // handshake.
        c.deadline_ms = now_ms() + 1000LL * s.handshake_limit_s;
        c.time_limit = s.record_limit_s;
        int rc = serve(c, module, s);
        // Each handshake opens the module again, so carrying on would repeat the refused PIN with
        // the next client. Other failures end just their own connection.
        if (rc == kImPinRefused) {
            std::fprintf(stderr, "vrell: the identity module refused the PIN; stopping before it blocks\n");
            return -1;
        }
        // A connection that ended early says why, quiet or not: it is an error.
        if (rc != 0) std::fprintf(stderr, "vrell: connection from %s ended: %s\n", addr, c.failure.c_str());
    }
    return 0;
}

}  // namespace vrell
