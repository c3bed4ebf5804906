#include "vrell/record.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "vrell/key_schedule.h"

namespace vrell {

RecordCipher::RecordCipher() {
    std::memset(&aes_, 0, sizeof aes_);
}

RecordCipher::~RecordCipher() {
    clear();
}

void RecordCipher::clear() {
    if (aes_live_) wc_AesFree(&aes_);
    aes_live_ = false;
    ready_ = false;
    wipe(&aes_, sizeof aes_);
    wipe(key_, sizeof key_);
    wipe(iv_, sizeof iv_);
    seq_ = 0;
}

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

void RecordCipher::next_nonce(uint8_t nonce[12]) const {
    std::memcpy(nonce, iv_, 12);
    for (int i = 0; i < 8; i++) nonce[4 + i] ^= static_cast<uint8_t>(seq_ >> (56 - 8 * i));
}

bool RecordCipher::advance() {
    if (seq_ == UINT64_MAX) return false;
    seq_++;
    return true;
}

int RecordCipher::seal(const uint8_t* plaintext, size_t length, uint8_t* out, const uint8_t header[kHeaderLen]) {
    if (!ready_ || length == 0 || length > kMaxPayload - kTagLen || seq_ == UINT64_MAX) return -1;
    uint8_t nonce[12];
    next_nonce(nonce);
    uint8_t tag[kTagLen];
    word32 n = static_cast<word32>(length);
    int rc = suite_ == kSuiteGcm
                 ? wc_AesGcmEncrypt(&aes_, out, plaintext, n, nonce, 12, tag, kTagLen, header, kHeaderLen)
                 : wc_AesCcmEncrypt(&aes_, out, plaintext, n, nonce, 12, tag, kTagLen, header, kHeaderLen);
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
        wipe(out, n);
        return -1;
    }
    return static_cast<int>(n);
}

void close_socket(int* fd) {
    if (*fd < 0) return;
    ::shutdown(*fd, SHUT_RDWR);
    ::close(*fd);
    *fd = -1;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool read_exact(int fd, uint8_t* buf, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        if (!wait_for(fd, POLLIN, deadline)) return false;
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

int record_read(int* fd, uint8_t* buf, size_t capacity, int time_limit_s) {
    if (*fd < 0 || capacity < kHeaderLen) return -1;
    // One deadline for the whole record: a peer that trickles a byte at a time
    // cannot hold the reader past the time limit.
    auto deadline = Clock::now() + std::chrono::seconds(time_limit_s > 0 ? time_limit_s : 5);
    if (!read_exact(*fd, buf, kHeaderLen, deadline)) {
        close_socket(fd);
        return -1;
    }
    size_t len = static_cast<size_t>(buf[3]) << 8 | buf[4];
    if (len == 0 || len > capacity - kHeaderLen || !read_exact(*fd, buf + kHeaderLen, len, deadline)) {
        close_socket(fd);
        return -1;
    }
    return static_cast<int>(kHeaderLen + len);
}

int record_send(int* fd, const uint8_t* buf, size_t length, int time_limit_s) {
    if (*fd < 0) return -1;
    auto deadline = Clock::now() + std::chrono::seconds(time_limit_s > 0 ? time_limit_s : 5);
    size_t sent = 0;
    while (sent < length) {
        if (!wait_for(*fd, POLLOUT, deadline)) break;
        ssize_t r = ::send(*fd, buf + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        sent += static_cast<size_t>(r);
    }
    if (sent == length) return 0;
    close_socket(fd);
    return -1;
}

}  // namespace vrell
