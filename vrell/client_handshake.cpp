/*
 * Runs the client's side of the handshake on one session: it connects, sends a ClientHello with
 * its binder, checks the server's messages in order and ends with application keys installed.
 * Three running hashes take in the same handshake messages and are finished one after another,
 * where a secret or a Finished needs the transcript so far. Records are built and read in the
 * session's own buffer, so a message must be hashed before the next one arrives. The session's
 * state moves on after a step has succeeded, and a failure after connecting leaves it at
 * CS_CLOSED.
 */
#include "vrell/client_handshake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/byte_writer.h"
#include "vrell/clock.h"
#include "vrell/ecc_key.h"
#include "vrell/messages.h"
#include "vrell/performers.h"
#include "vrell/random.h"
#include "vrell/server_handshake.h"

namespace vrell {
namespace {

// Connects to one address within ms; the descriptor, or -1.
int connect_within(const addrinfo* a, int ms) {
    // The socket starts non-blocking so that connect does not wait by itself; the wait is left to
    // poll, which ms can bound.
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // Writable means that the attempt has ended, not that it succeeded; SO_ERROR tells the two
        // apart. With ms at 0 the wait is skipped and an unfinished attempt counts as failed.
        if (ms > 0 && ::poll(&p, 1, ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            rc = 0;
    }
    // A failed attempt closes its own descriptor here; a good one is switched back to blocking
    // mode before it is returned.
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
    return fd;
}

// Sets the session's fd and state on success alone. After -1 no descriptor is left over, since
// connect_within has closed those that failed.
int step_connect(ClientSession* s) {
    // An IPv6 address may come in brackets; a name may have addresses of both families,
    // tried in turn within the session's time limit.
    std::string host = s->host;
    // "[::1]" has 5 characters and becomes "::1"; "[]" is too short and stays as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(s->port);
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
        if (res) ::freeaddrinfo(res);
        if (!s->quiet) std::printf("DNS error for Server...\n");
        return -1;
    }
    // One deadline covers the whole address list and starts after the name lookup. A limit of 3
    // gives 3000 ms: if the first address uses 2000 of them, the next has about 1000 left. A limit
    // of zero or less means 5 seconds.
    const long long deadline = now_ms() + (s->time_limit > 0 ? s->time_limit : 5) * 1000LL;
    int fd = -1;
    for (const addrinfo* a = res; a && fd < 0 && ms_left(deadline) > 0; a = a->ai_next)
        fd = connect_within(a, static_cast<int>(ms_left(deadline)));
    ::freeaddrinfo(res);
    if (fd < 0) {
        if (!s->quiet) std::printf("Connection to Server Failed !!!\n");
        return -1;
    }
    // Each record goes out in one send and waits for its answer: no coalescing delay.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    s->fd = fd;
    s->state = CS_CONNECTED;
    return 0;
}

// Records the reason and returns -1, so that a failing step can end the handshake in one return
// statement.
int fail(ClientSession* s, const std::string& why) {
    s->fail(why);
    s->state = CS_CLOSED;
    return -1;
}

// The handshake secret from the server's key share. With the module's ephemeral key
// (SF_IM_EPHEMERAL and SF_IM_DERIVE) the module computes both the ECDH secret with
// the session's key and the derivation, in one opening; otherwise our own key gives
// the ECDH secret, after the server's point has been checked on the curve.
int handshake_secret(ClientSession* s, EccKey& mine, const uint8_t point[65]) {
    uint8_t shared[kHashLen];
    int rc;
    // Both flags must be set. With one of them alone the other branch runs, where our key does the
    // ECDH and compute_handshake_secret the derivation.
    if ((s->flags & (SF_IM_EPHEMERAL | SF_IM_DERIVE)) == (SF_IM_EPHEMERAL | SF_IM_DERIVE)) {
        if (s->module == nullptr) return -1;
        rc = s->module->open();
        if (rc == 0) rc = s->module->ecdh(static_cast<uint8_t>(s->key_index), point, shared);
        if (rc == 0) rc = s->module->derive(shared, s->handshake_secret);
        // Close runs whichever of the steps above failed, so an error in ecdh or derive does not
        // leave the module open.
        s->module->close();
    } else {
        EccKey peer;
        rc = peer.load_point(point, ECC_SECP256R1) && mine.shared_secret(peer, shared) ? 0 : -1;
        if (rc == 0) rc = compute_handshake_secret(s, shared, s->handshake_secret);
    }
    // Both branches meet here, so the ECDH secret is cleared from the stack on failure too.
    wipe(shared, sizeof shared);
    return rc == 0 ? 0 : -1;
}

// Reads one record in the clear (ServerHello, ChangeCipherSpec) or still to be opened.
int read_record(ClientSession* s) {
    int len = s->read_record(s->capacity());
    if (len < 0) s->state = CS_CLOSED;
    return len;
}

}  // namespace

// The nested writers stand for the length-prefixed parts of the message and are closed from the
// inside out. The first refused write makes ok false and the && chains skip the rest, so one test
// at the end covers the whole build.
int build_client_hello(ClientSession* s, const uint8_t random[32]) {
    const size_t name_len = s->server_name.size();
    const size_t id_len = s->identity.size();
    if (name_len > kMaxServerName || id_len > kMaxIdentity) return -1;
    brix::ByteWriter w(s->buffer.data(), s->capacity());
    brix::ByteWriter record, hello, exts;
    bool ok = w.add_u8(0x16) && w.add_u16(0x0301) && w.add_u16_prefixed(&record) && record.add_u8(0x01) &&
              record.add_u24_prefixed(&hello) && hello.add_u16(0x0303) && hello.add_bytes(random, 32) &&
              hello.add_u8(32) && hello.add_bytes(s->session_id, 32) && hello.add_u16(4) && hello.add_u16(s->suite) &&
              hello.add_u16(0x00FF) && hello.add_u8(1) && hello.add_u8(0) && hello.add_u16_prefixed(&exts);
    // An empty server name leaves the extension out altogether instead of sending an empty entry;
    // so does a replayed session.
    if (ok && !(s->flags & SF_TEST_VECTORS) && name_len > 0) {
        brix::ByteWriter ext, list, name;
        ok = exts.add_u16(0x0000) && exts.add_u16_prefixed(&ext) && ext.add_u16_prefixed(&list) && list.add_u8(0) &&
             list.add_u16_prefixed(&name) && name.add_bytes(s->server_name.data(), name_len) && name.close() &&
             list.close() && ext.close();
    }
    static const uint8_t fixed[] = {0x00, 0x0B, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02,  // ec_point_formats
                                    0x00, 0x0A, 0x00, 0x04, 0x00, 0x02, 0x00, 0x17,  // supported_groups
                                    0x00, 0x16, 0x00, 0x00,                          // encrypt_then_mac
                                    0x00, 0x17, 0x00, 0x00};                         // extended_master_secret
    ok = ok && exts.add_bytes(fixed, sizeof fixed);
    // A replayed session offers a longer list: its 0x1C (28) bytes are 14 schemes of two bytes,
    // where the normal hello names a single one.
    if (s->flags & SF_TEST_VECTORS) {
        static const uint8_t sigalgs[] = {0x00, 0x0D, 0x00, 0x1E, 0x00, 0x1C, 0x04, 0x03, 0x05, 0x03, 0x06, 0x03,
                                          0x08, 0x07, 0x08, 0x08, 0x08, 0x09, 0x08, 0x0A, 0x08, 0x0B, 0x08, 0x04,
                                          0x08, 0x05, 0x08, 0x06, 0x04, 0x01, 0x05, 0x01, 0x06, 0x01};
        ok = ok && exts.add_bytes(sigalgs, sizeof sigalgs);
    } else {
        static const uint8_t sigalgs[] = {0x00, 0x0D, 0x00, 0x04, 0x00, 0x02, 0x04, 0x03};
        ok = ok && exts.add_bytes(sigalgs, sizeof sigalgs);
    }
    static const uint8_t versions_modes[] = {0x00, 0x2B, 0x00, 0x03, 0x02, 0x03, 0x04,  // supported_versions
                                             0x00, 0x2D, 0x00, 0x02, 0x01, 0x01};       // psk_dhe_ke
    // The lengths are fixed for a 65-byte point: 0x41 is the point, 0x45 (69) adds two bytes of
    // group and two of key length, and 0x47 (71) adds the list's own length. Another group or
    // point size means changing all three.
    static const uint8_t share[] = {0x00, 0x33, 0x00, 0x47, 0x00, 0x45, 0x00, 0x17, 0x00, 0x41};
    ok = ok && exts.add_bytes(versions_modes, sizeof versions_modes) && exts.add_bytes(share, sizeof share) &&
         exts.add_bytes(s->client_public, 65);
    // pre_shared_key, last: one identity with a ticket age of zero, and a binder of zeros
    // that is filled in once the hello up to the binders is hashed.
    brix::ByteWriter psk, ids, id, binders, binder;
    const uint8_t zero_binder[32] = {};
    // client_handshake counts back from the end of the record to find the binder, so nothing may
    // be added after this extension and the binder must stay 32 bytes long.
    ok = ok && exts.add_u16(0x0029) && exts.add_u16_prefixed(&psk) && psk.add_u16_prefixed(&ids) &&
         ids.add_u16_prefixed(&id) && id.add_bytes(s->identity.data(), id_len) && id.close() && ids.add_u32(0) &&
         ids.close() && psk.add_u16_prefixed(&binders) && binders.add_u8_prefixed(&binder) &&
         binder.add_bytes(zero_binder, 32) && binder.close() && binders.close() && psk.close() && exts.close() &&
         hello.close() && record.close();
    if (!ok) return -1;
    return static_cast<int>(w.written());
}

int client_handshake(ClientSession* s) {
    // The hashes and the failure text may hold an earlier run's data; the transcript must start
    // empty.
    for (auto* h : {&s->hash_to_sh, &s->hash_to_ee, &s->hash_to_sfin}) h->reset();
    s->failure.clear();
    if (step_connect(s) != 0) {
        s->failure = "no connection to " + s->host + ":" + std::to_string(s->port);
        return -1;
    }

    // ClientHello: fresh key pair, random and session id from the DRBG, or the
    // recorded ones of a replayed session.
    EccKey mine;
    uint8_t random[32];
    // A replay copies just the random here; session_id and client_public are used as the session
    // already holds them.
    if (s->flags & SF_TEST_VECTORS) {
        if (s->recorded_random == nullptr) return fail(s, "no recorded random to replay");
        std::memcpy(random, s->recorded_random, sizeof random);
    } else if (!mine.generate() || !mine.public_point(s->client_public) || random_bytes(random, sizeof random) != 0 ||
               random_bytes(s->session_id, sizeof s->session_id) != 0) {
        return fail(s, "no key share could be made");
    }
    int hello_len = build_client_hello(s, random);
    if (hello_len < 0) return fail(s, "the server name or identity is too long for a ClientHello");
    uint8_t* hello = s->buffer.data();
    // The transcript covers handshake messages without their record headers, so the header is left
    // out of this length.
    const size_t msg_len = static_cast<size_t>(hello_len) - kHeaderLen;

    // Binder over the hello up to the identities, without the binders list.
    uint8_t hash[kHashLen];
    // The 35 bytes left out are the list's two-byte length, the binder's one-byte length and its
    // 32 bytes. For a record of 300 bytes with a 5-byte header, msg_len is 295, the hash covers
    // 260 bytes and the binder lies at offsets 268 to 299.
    sha256(hello + kHeaderLen, msg_len - 35, hash);
    uint8_t binder[kHashLen];
    if (compute_binder(s, hash, binder) != 0) return fail(s, "no binder from the identity module");
    // The binder must be in place before the next line hashes the whole message; otherwise the
    // transcript would hold zeros where the server sees the binder.
    std::memcpy(hello + hello_len - 32, binder, 32);
    for (auto* h : {&s->hash_to_sh, &s->hash_to_ee, &s->hash_to_sfin}) h->update(hello + kHeaderLen, msg_len);
    if (record_send(&s->fd, hello, static_cast<size_t>(hello_len), s->time_limit) != 0)
        return fail(s, "the server stopped taking data");
    s->state = CS_HELLO_SENT;

    // ServerHello.
    int len = read_record(s);
    if (len < 0) return -1;
    ServerHelloView sh;
    if (!read_server_hello(s->buffer.data(), static_cast<size_t>(len), s->suite, s->session_id, &sh))
        return fail(s, s->buffer[0] == kAlert ? "the server refused the ClientHello with an alert"
                                              : "the server's answer is not a ServerHello vrell takes");
    for (auto* h : {&s->hash_to_sh, &s->hash_to_ee, &s->hash_to_sfin})
        h->update(s->buffer.data() + kHeaderLen, static_cast<size_t>(len) - kHeaderLen);
    uint8_t h1[kHashLen];
    // h1 covers ClientHello and ServerHello. The other two hashes run on, since later steps need a
    // longer transcript.
    s->hash_to_sh.finish(h1);

    if (handshake_secret(s, mine, sh.point) != 0) return fail(s, "no handshake secret from the server's key share");
    derive_handshake_secrets(s->handshake_secret, h1, &s->traffic, s->master_secret);
    // The records that follow the ServerHello are encrypted, so the keys must be in place before
    // open_record uses read_cipher.
    if (s->install_handshake_keys(s->suite) != 0) return fail(s, "the handshake keys could not be installed");
    s->state = CS_SERVER_HELLO;

    // An optional ChangeCipherSpec, then EncryptedExtensions.
    static const uint8_t kCcs[] = {kChangeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01};
    len = read_record(s);
    if (len < 0) return -1;
    bool ccs = false;
    // A ChangeCipherSpec is not a handshake message and goes into none of the hashes. One is
    // skipped at most; the record after it must open as EncryptedExtensions.
    if (s->buffer[0] == kChangeCipherSpec) {
        if (len != 6 || std::memcmp(s->buffer.data(), kCcs, 6) != 0)
            return fail(s, "the server sent a malformed ChangeCipherSpec");
        ccs = true;
        len = read_record(s);
        if (len < 0) return -1;
    }
    uint8_t type = 0;
    int n = open_record(s->read_cipher, s->buffer.data(), static_cast<size_t>(len), &type);
    if (n < 0 || type != kHandshake || !read_encrypted_extensions(s->receive_area(), static_cast<size_t>(n)))
        return fail(s, "the server's EncryptedExtensions do not open or do not read");
    s->hash_to_ee.update(s->receive_area(), static_cast<size_t>(n));
    s->hash_to_sfin.update(s->receive_area(), static_cast<size_t>(n));
    s->state = CS_EXTENSIONS;

    // Server Finished over ClientHello..EncryptedExtensions.
    uint8_t h2[kHashLen], expected[kHashLen];
    s->hash_to_ee.finish(h2);
    // The expected value uses the server's traffic secret and the transcript before its Finished,
    // as that message cannot cover itself.
    finished_verify_data(s->traffic.server_handshake, h2, expected);
    len = read_record(s);
    if (len < 0) return -1;
    n = open_record(s->read_cipher, s->buffer.data(), static_cast<size_t>(len), &type);
    if (n < 0 || type != kHandshake || !read_finished(s->receive_area(), static_cast<size_t>(n), expected))
        return fail(s, "the server's Finished does not verify");
    // 36 bytes are the 4-byte message header and 32 bytes of verify data.
    s->hash_to_sfin.update(s->receive_area(), 36);
    s->state = CS_SERVER_FINISHED;

    // Our ChangeCipherSpec only when the server sent one, then our Finished.
    if (ccs && record_send(&s->fd, kCcs, sizeof kCcs, s->time_limit) != 0)
        return fail(s, "the server stopped taking data");
    uint8_t h3[kHashLen];
    // h3 runs from ClientHello to the server's Finished. It serves both our Finished and the
    // application secrets, so our own Finished is not hashed.
    s->hash_to_sfin.finish(h3);
    uint8_t* fin = s->send_area();
    // The header is the message type and a 24-bit length: 00 00 20 is 32.
    fin[0] = 0x14;
    fin[1] = fin[2] = 0;
    fin[3] = 0x20;
    finished_verify_data(s->traffic.client_handshake, h3, fin + 4);
    // Our Finished must go out under the handshake keys, so it is sent before the application keys
    // are installed.
    if (s->send(36, kHandshake) != 0) return fail(s, "the server stopped taking data");

    derive_application_secrets(s->master_secret, h3, &s->traffic);
    if (s->install_application_keys(s->suite) != 0) return fail(s, "the application keys could not be installed");
    s->state = CS_APP;
    return 0;
}

}  // namespace vrell
