#include "vrell/session.h"

#include <cstring>

namespace vrell {
namespace {

constexpr uint8_t kApplicationData = 0x17;
constexpr uint8_t kAlert = 0x15;
constexpr uint8_t kHandshake = 0x16;
// Post-handshake messages skipped in a row before the peer is judged to be
// flooding: OpenSSL sends two session tickets.
constexpr int kMaxSkipped = 32;

int seal_and_send(ClientSession* s, size_t length, uint8_t type) {
    if (length > s->max_data() || s->fd < 0) return -1;
    uint8_t* rec = s->buffer.data();
    rec[kHeaderLen + length] = type;
    size_t payload = length + 1 + kTagLen;
    rec[0] = kApplicationData;
    rec[1] = 0x03;
    rec[2] = 0x03;
    rec[3] = static_cast<uint8_t>(payload >> 8);
    rec[4] = static_cast<uint8_t>(payload);
    if (s->write_cipher.seal(rec + kHeaderLen, length + 1, rec + kHeaderLen, rec) < 0) {
        close_socket(&s->fd);
        s->state = CS_CLOSED;
        return -1;
    }
    if (record_send(&s->fd, rec, kHeaderLen + payload, s->time_limit) != 0) {
        s->state = CS_CLOSED;
        return -1;
    }
    return 0;
}

}  // namespace

ClientSession::ClientSession() : buffer(kMaxRecord) {}

ClientSession::~ClientSession() {
    if (fd >= 0) close_socket(&fd);
    wipe(psk, sizeof psk);
    wipe(psk_block, sizeof psk_block);
    wipe(handshake_secret, sizeof handshake_secret);
    wipe(master_secret, sizeof master_secret);
    wipe(traffic, sizeof traffic);
}

int open_record(ClientSession* s, size_t record_len, uint8_t* type) {
    uint8_t* rec = s->buffer.data();
    if (record_len < kHeaderLen || rec[0] != kApplicationData) return -1;
    int n = s->read_cipher.open(rec, record_len - kHeaderLen, rec + kHeaderLen, rec + kHeaderLen);
    if (n <= 0) return -1;
    // The content type is the last non-zero byte: a peer may pad.
    size_t len = static_cast<size_t>(n);
    while (len > 0 && rec[kHeaderLen + len - 1] == 0) len--;
    if (len == 0) return -1;
    *type = rec[kHeaderLen + len - 1];
    return static_cast<int>(len - 1);
}

int app_send(ClientSession* s, size_t length) {
    return seal_and_send(s, length, kApplicationData);
}

int app_receive(ClientSession* s) {
    for (int skipped = 0; skipped <= kMaxSkipped; skipped++) {
        int len = record_read(&s->fd, s->buffer.data(), s->capacity(), s->time_limit);
        if (len < 0) {
            s->state = CS_CLOSED;
            return -1;
        }
        uint8_t type = 0;
        int n = open_record(s, static_cast<size_t>(len), &type);
        if (n < 0 || type == kAlert) break;
        if (type == kApplicationData) {
            s->receive_area()[n] = 0;
            return n;
        }
        if (type != kHandshake) break;
    }
    close_socket(&s->fd);
    s->state = CS_CLOSED;
    return -1;
}

int app_exchange(ClientSession* s, size_t length) {
    if (app_send(s, length) != 0) return -1;
    return app_receive(s);
}

void session_close(ClientSession* s) {
    if (s->fd >= 0 && s->state == CS_APP) {
        // close_notify: a peer such as s_client treats a bare close as an error.
        s->send_area()[0] = 0x01;
        s->send_area()[1] = 0x00;
        seal_and_send(s, 2, kAlert);
    }
    close_socket(&s->fd);
    s->state = CS_CLOSED;
    s->read_cipher.clear();
    s->write_cipher.clear();
}

}  // namespace vrell
