/*
 * Protects TLS 1.3 records and moves them over a socket. RecordCipher encrypts and numbers the
 * records of one direction, the free functions frame them and do the socket work under a deadline,
 * and RecordLayer joins both for one connection. Data is sealed and opened in place in a single
 * buffer, so sending overwrites what was last received. Keys must be installed before the first
 * send or receive. A failure reported through RecordLayer::fail is final: it closes the socket and
 * clears both ciphers.
 */
#include "vrell/record.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vrell/clock.h"
#include "vrell/key_schedule.h"

namespace vrell {

RecordCipher::RecordCipher() {
    std::memset(&aes_, 0, sizeof aes_);
}

RecordCipher::~RecordCipher() {
    clear();
}

// May be called repeatedly and on a cipher that was never set up, since aes_live_ tells whether
// wolfCrypt has anything to free. The free comes before the wipe because wc_AesFree needs the
// structure intact.
void RecordCipher::clear() {
    if (aes_live_) wc_AesFree(&aes_);
    aes_live_ = false;
    ready_ = false;
    wipe(&aes_, sizeof aes_);
    wipe(key_, sizeof key_);
    wipe(iv_, sizeof iv_);
    seq_ = 0;
}

// The derived key and IV are wiped from the stack in either case; init keeps its own copies.
int RecordCipher::init_from_secret(const uint8_t secret[kHashLen], uint32_t suite) {
    uint8_t key[kKeyLen], iv[kIvLen];
    traffic_key_iv(secret, key, iv);
    int rc = init(key, iv, suite);
    wipe(key, sizeof key);
    wipe(iv, sizeof iv);
    return rc;
}

int RecordCipher::init(const uint8_t key[16], const uint8_t iv[12], uint32_t suite) {
    clear();
    if (wc_AesInit(&aes_, nullptr, INVALID_DEVID) != 0) return -1;
    // Set before the key is loaded, so that clear() frees the structure if that step fails.
    aes_live_ = true;
    suite_ = suite;
    std::memcpy(key_, key, sizeof key_);
    std::memcpy(iv_, iv, sizeof iv_);
    int rc = suite == kSuiteGcm ? wc_AesGcmSetKey(&aes_, key_, sizeof key_) : wc_AesCcmSetKey(&aes_, key_, sizeof key_);
    if (rc != 0) {
        clear();
        return -1;
    }
    ready_ = true;
    return 0;
}

// XORs the sequence number, high byte first, into the last 8 bytes of the IV. Number 258 (0x0102)
// changes only byte 10, by 01, and byte 11, by 02.
void RecordCipher::next_nonce(uint8_t nonce[12]) const {
    std::memcpy(nonce, iv_, 12);
    for (int i = 0; i < 8; i++) nonce[4 + i] ^= static_cast<uint8_t>(seq_ >> (56 - 8 * i));
}

// Stops at the top instead of wrapping: number 0 again under the same key would repeat a nonce,
// which breaks both GCM and CCM.
bool RecordCipher::advance() {
    if (seq_ == UINT64_MAX) return false;
    seq_++;
    return true;
}

// `out` needs room for length + kTagLen bytes and may be the plaintext itself, as seal_record uses
// it. The header is authenticated with the data, so it must already hold its final length field.
int RecordCipher::seal(const uint8_t* plaintext, size_t length, uint8_t* out, const uint8_t header[kHeaderLen]) {
    if (!ready_ || length == 0 || length > kMaxPayload - kTagLen || seq_ == UINT64_MAX) return -1;
    uint8_t nonce[12];
    next_nonce(nonce);
    uint8_t tag[kTagLen];
    word32 n = static_cast<word32>(length);
    int rc = suite_ == kSuiteGcm
                 ? wc_AesGcmEncrypt(&aes_, out, plaintext, n, nonce, 12, tag, kTagLen, header, kHeaderLen)
                 : wc_AesCcmEncrypt(&aes_, out, plaintext, n, nonce, 12, tag, kTagLen, header, kHeaderLen);
    // Moves on before the result is checked: even a failed encryption uses up its number, so no
    // nonce is used twice.
    advance();
    if (rc != 0) return -1;
    std::memcpy(out + length, tag, kTagLen);
    return static_cast<int>(length + kTagLen);
}

int RecordCipher::open(const uint8_t header[kHeaderLen], size_t payload_length, const uint8_t* payload, uint8_t* out) {
    if (!ready_ || seq_ == UINT64_MAX) return -1;
    // A payload too short for a tag and a content-type byte is refused before use;
    // the sequence number still moves, as for any record that fails to open.
    if (payload_length < kTagLen + 1 || payload_length > kMaxPayload) {
        advance();
        return -1;
    }
    uint8_t nonce[12];
    next_nonce(nonce);
    size_t n = payload_length - kTagLen;
    uint8_t tag[kTagLen];
    std::memcpy(tag, payload + n, kTagLen);
    word32 w = static_cast<word32>(n);
    int rc = suite_ == kSuiteGcm
                 ? wc_AesGcmDecrypt(&aes_, out, payload, w, nonce, 12, tag, kTagLen, header, kHeaderLen)
                 : wc_AesCcmDecrypt(&aes_, out, payload, w, nonce, 12, tag, kTagLen, header, kHeaderLen);
    advance();
    if (rc != 0) {
        // Whatever the failed decryption left in `out` is not authenticated and must not be read
        // by a caller.
        wipe(out, n);
        return -1;
    }
    return static_cast<int>(n);
}

// Leaves -1 behind, so several error paths and the destructor can all close the same descriptor
// without closing a reused number.
void close_socket(int* fd) {
    if (*fd < 0) return;
    ::shutdown(*fd, SHUT_RDWR);
    ::close(*fd);
    *fd = -1;
}

namespace {

// Waits for `events` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, long long deadline_ms) {
    // The time left is worked out anew on each turn, so interrupting signals cannot lengthen the
    // wait.
    for (;;) {
        long long left = ms_left(deadline_ms);
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

// An error of poll is reported as time_out as well. recv returning 0 means that the peer ended its
// side, which counts as closed even in the middle of a record.
ReadFailure read_exact(int fd, uint8_t* buf, size_t n, long long deadline_ms) {
    size_t got = 0;
    while (got < n) {
        if (!wait_for(fd, POLLIN, deadline_ms)) return ReadFailure::time_out;
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return ReadFailure::closed;
        got += static_cast<size_t>(r);
    }
    return ReadFailure::none;
}

// A limit of zero or less stands for 5 seconds, not for no wait.
long long deadline_after(int time_limit_s) {
    return now_ms() + 1000LL * (time_limit_s > 0 ? time_limit_s : 5);
}

}  // namespace

// The record stays in `buf` with its header, and the result counts both. Any failure closes the
// socket, because the stream may then stand in the middle of a record where no next header can be
// found. A closed descriptor or a buffer too small for a header is reported as closed.
int record_read(int* fd, uint8_t* buf, size_t capacity, int time_limit_s, ReadFailure* why) {
    ReadFailure failed = ReadFailure::closed;
    if (*fd >= 0 && capacity >= kHeaderLen) {
        // One deadline for the whole record: a peer that trickles a byte at a time
        // cannot hold the reader past the time limit.
        long long deadline = deadline_after(time_limit_s);
        failed = read_exact(*fd, buf, kHeaderLen, deadline);
        if (failed == ReadFailure::none) {
            // The length is big-endian: 01 02 means 258 payload bytes. It is checked against the
            // room behind the header before any of the payload is read.
            size_t len = static_cast<size_t>(buf[3]) << 8 | buf[4];
            if (len == 0)
                failed = ReadFailure::empty;
            else if (len > capacity - kHeaderLen)
                failed = ReadFailure::too_long;
            else
                failed = read_exact(*fd, buf + kHeaderLen, len, deadline);
            if (failed == ReadFailure::none) return static_cast<int>(kHeaderLen + len);
        }
    }
    if (why) *why = failed;
    close_socket(fd);
    return -1;
}

// A record sent only in part cannot be taken up again, so a time-out or error closes the socket.
int record_send(int* fd, const uint8_t* buf, size_t length, int time_limit_s) {
    if (*fd < 0) return -1;
    long long deadline = deadline_after(time_limit_s);
    size_t sent = 0;
    while (sent < length) {
        if (!wait_for(*fd, POLLOUT, deadline)) break;
        // MSG_DONTWAIT keeps a blocking socket from holding the call past the deadline, and
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE.
        ssize_t r = ::send(*fd, buf + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        sent += static_cast<size_t>(r);
    }
    if (sent == length) return 0;
    close_socket(fd);
    return -1;
}

// The caller has put `len` bytes right behind the header space; type and tag are added after them.
// With a 16-byte tag, 2 bytes of data give a payload of 2 + 1 + 16 = 19. The header is filled in
// first because seal authenticates it.
int seal_record(RecordCipher& c, uint8_t* rec, size_t room, size_t len, uint8_t type) {
    // Testing `room` against the overhead first keeps the subtraction from wrapping below zero.
    if (room < kRecordOverhead || len > room - kRecordOverhead) return -1;
    const size_t payload = len + 1 + kTagLen;
    rec[0] = kApplicationData;
    rec[1] = 0x03;
    rec[2] = 0x03;
    rec[3] = static_cast<uint8_t>(payload >> 8);
    rec[4] = static_cast<uint8_t>(payload);
    rec[kHeaderLen + len] = type;
    if (c.seal(rec + kHeaderLen, len + 1, rec + kHeaderLen, rec) < 0) return -1;
    return static_cast<int>(kHeaderLen + payload);
}

// Opens in place and returns the data length without the type byte, possibly 0. A plaintext of 41
// 42 17 00 00 loses its two zeros, yields type 17 and returns 2; one of zeros only is refused. An
// outer type other than application data is refused before the cipher is used, so the sequence
// number does not move.
int open_record(RecordCipher& c, uint8_t* rec, size_t len, uint8_t* type) {
    if (len < kHeaderLen || rec[0] != kApplicationData) return -1;
    int n = c.open(rec, len - kHeaderLen, rec + kHeaderLen, rec + kHeaderLen);
    if (n <= 0) return -1;
    // The content type is the last non-zero byte: a peer may pad.
    size_t m = static_cast<size_t>(n);
    while (m > 0 && rec[kHeaderLen + m - 1] == 0) m--;
    if (m == 0) return -1;
    *type = rec[kHeaderLen + m - 1];
    return static_cast<int>(m - 1);
}

namespace {

constexpr uint8_t kKeyUpdate = 0x18;

// The numeric text is written first and replaced if the code has a name: 40 reads as
// handshake_failure, 70 stays "70". The first byte, the level, is not looked at.
std::string alert_text(const char* peer, const uint8_t* alert, size_t len) {
    static const struct {
        uint8_t code;
        const char* name;
    } kNames[] = {{0, "close_notify"},     {10, "unexpected_message"}, {20, "bad_record_mac"},
                  {22, "record_overflow"}, {40, "handshake_failure"},  {47, "illegal_parameter"},
                  {50, "decode_error"},    {51, "decrypt_error"},      {80, "internal_error"},
                  {90, "user_canceled"},   {109, "missing_extension"}, {110, "unsupported_extension"}};
    if (len != 2) return std::string("the ") + peer + " sent a malformed alert";
    if (alert[1] == 0) return std::string("the ") + peer + " closed the session (close_notify)";
    char text[96];
    std::snprintf(text, sizeof text, "the %s sent the alert %u", peer, static_cast<unsigned>(alert[1]));
    for (const auto& k : kNames)
        if (k.code == alert[1]) std::snprintf(text, sizeof text, "the %s sent the alert %s", peer, k.name);
    return text;
}

}  // namespace

RecordLayer::RecordLayer(Side s) : side(s), buffer(kMaxRecord) {}

// Sends nothing to the peer; a close_notify has to go out before this.
RecordLayer::~RecordLayer() {
    close_socket(&fd);
    wipe(&traffic, sizeof traffic);
    wipe(buffer.data(), buffer.size());
}

// Whole seconds, capped by the overall deadline if one is set: 2500 ms left under a limit of 5
// gives 2. The floor of 1 matters because deadline_after would read 0 as its default of 5 seconds.
int RecordLayer::wait_s() const {
    int limit = time_limit > 0 ? time_limit : 5;
    if (deadline_ms == 0) return limit;
    long long left = ms_left(deadline_ms) / 1000;
    if (left > limit) left = limit;
    return left < 1 ? 1 : static_cast<int>(left);
}

// Each side reads with the other side's secret, so the two are swapped between client and server.
int RecordLayer::install_handshake_keys(uint32_t suite) {
    const bool client = side == Side::client;
    return read_cipher.init_from_secret(client ? traffic.server_handshake : traffic.client_handshake, suite) == 0 &&
                   write_cipher.init_from_secret(client ? traffic.client_handshake : traffic.server_handshake, suite) ==
                       0
               ? 0
               : -1;
}

int RecordLayer::install_application_keys(uint32_t suite) {
    return read_cipher.init_from_secret(read_secret(), suite) == 0 &&
                   write_cipher.init_from_secret(write_secret(), suite) == 0
               ? 0
               : -1;
}

// The first reason is kept, since later errors tend to follow from it. Returning -1 lets a caller
// record the reason and leave in one statement.
int RecordLayer::fail(const std::string& why) {
    if (failure.empty()) failure = why;
    close_socket(&fd);
    read_cipher.clear();
    write_cipher.clear();
    return -1;
}

// The caller has placed `len` bytes at send_area(). A closed socket or too much data gives -1 and
// leaves the session as it is, while a failure to seal or send ends it.
int RecordLayer::send(size_t len, uint8_t type) {
    if (fd < 0 || len > max_data()) return -1;
    int n = seal_record(write_cipher, buffer.data(), capacity(), len, type);
    if (n < 0) return fail("a record could not be sealed");
    if (record_send(&fd, buffer.data(), static_cast<size_t>(n), wait_s()) != 0)
        return fail(std::string("the ") + peer() + " stopped taking data");
    return 0;
}

int RecordLayer::open(size_t len, uint8_t* type) {
    int n = open_record(read_cipher, buffer.data(), len, type);
    if (n < 0) return fail(std::string("a record from the ") + peer() + " does not open");
    return n;
}

// `room` covers the whole record with its header and is capped by the buffer. The wait is computed
// once, so the message names the limit that was really applied.
int RecordLayer::read_record(size_t room) {
    ReadFailure why = ReadFailure::none;
    const int wait = wait_s();
    int len = record_read(&fd, buffer.data(), room < capacity() ? room : capacity(), wait, &why);
    if (len >= 0) return len;
    char text[128];
    switch (why) {
        case ReadFailure::time_out:
            std::snprintf(text, sizeof text, "nothing came from the %s within %d s", peer(), wait);
            break;
        case ReadFailure::empty:
            std::snprintf(text, sizeof text, "the %s sent an empty record", peer());
            break;
        case ReadFailure::too_long:
            std::snprintf(text, sizeof text, "the %s sent a record longer than %zu bytes", peer(), room);
            break;
        default:
            std::snprintf(text, sizeof text, "the %s closed the connection", peer());
            break;
    }
    return fail(text);
}

int RecordLayer::receive(uint8_t* type) {
    int len = read_record(capacity());
    return len < 0 ? -1 : open(static_cast<size_t>(len), type);
}

// Handles handshake records on the way and returns with the first application data, whose length
// may be 0. The message count runs across records but starts afresh with each call.
int RecordLayer::receive_application() {
    int messages = 0;
    for (;;) {
        uint8_t type = 0;
        int n = receive(&type);
        if (n < 0) return -1;
        if (type == kApplicationData) {
            // Lets callers read the data as a string. The byte replaced is the content type just
            // behind the data, so this stays inside the buffer even for a full record.
            receive_area()[n] = 0;
            return n;
        }
        if (type == kAlert) return fail(alert_text(peer(), receive_area(), static_cast<size_t>(n)));
        if (type != kHandshake) return fail(std::string("the ") + peer() + " sent a record of an unknown type");
        if (post_handshake(static_cast<size_t>(n), &messages) != 0) return -1;
    }
}

// The handshake messages of one record. A KeyUpdate is followed; a client reads
// past anything else (session tickets: there is no resumption here), and past the
// rest of a record whose next message does not fit in it. A client has nothing
// else to send after its Finished.
int RecordLayer::post_handshake(size_t len, int* messages) {
    const uint8_t* p = receive_area();
    // Each message starts with a type byte and a 3-byte length: 00 01 02 means 258 bytes of body,
    // so the next message is 262 bytes further on. Fewer than 4 bytes at the end are ignored.
    for (size_t at = 0; at + 4 <= len;) {
        if (++*messages > kMaxPostHandshake)
            return fail(std::string("the ") + peer() + " sent more than " + std::to_string(kMaxPostHandshake) +
                        " handshake messages in a row");
        const size_t body = static_cast<size_t>(p[at + 1]) << 16 | static_cast<size_t>(p[at + 2]) << 8 | p[at + 3];
        if (p[at] == kKeyUpdate) {
            // Keys change after it: it ends its record, and asks for an update or not.
            if (body != 1 || at + 5 != len || p[at + 4] > 1)
                return fail(std::string("the ") + peer() + " sent a malformed KeyUpdate");
            return follow_key_update(p[at + 4] == 1);
        }
        if (side == Side::server)
            return fail("the client sent a handshake message (type " + std::to_string(p[at]) + ") after its Finished");
        if (body > len - at - 4) break;
        at += 4 + body;
    }
    return 0;
}

// The peer's secret is replaced by its successor and the read cipher starts again at number 0,
// since the next record already uses the new key. The write direction changes only if the peer
// asked for it.
int RecordLayer::follow_key_update(bool requested) {
    const uint32_t suite = read_cipher.suite();
    next_traffic_secret(read_secret());
    if (read_cipher.init_from_secret(read_secret(), suite) != 0) return fail("the keys could not be updated");
    if (!requested) return 0;
    // Our own KeyUpdate goes out under the old keys; what follows it, under the new.
    static const uint8_t kNotRequested[5] = {kKeyUpdate, 0x00, 0x00, 0x01, 0x00};
    // Overwrites the received message, which has been fully parsed by now. The last byte is 0, so
    // the answer does not ask for yet another update.
    std::memcpy(send_area(), kNotRequested, sizeof kNotRequested);
    if (send(sizeof kNotRequested, kHandshake) != 0) return -1;
    next_traffic_secret(write_secret());
    if (write_cipher.init_from_secret(write_secret(), suite) != 0) return fail("the keys could not be updated");
    return 0;
}

// Does nothing without a socket or write keys. The result of send is ignored because the session
// is ending anyway; after a successful send the socket is still open and the caller closes it.
void RecordLayer::send_close_notify() {
    if (fd < 0 || !write_cipher.ready()) return;
    static const uint8_t kCloseNotify[2] = {0x01, 0x00};
    std::memcpy(send_area(), kCloseNotify, sizeof kCloseNotify);
    send(sizeof kCloseNotify, kAlert);
}

}  // namespace vrell
