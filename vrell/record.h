// TLS 1.3 record protection for vrell: one RecordCipher per direction, AES-128-GCM
// (0x1301) or AES-128-CCM (0x1304) from wolfCrypt, and the reading and sending of
// whole records on a socket with a time limit.
#pragma once
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>

#include <cstddef>
#include <cstdint>

namespace vrell {

constexpr uint32_t kSuiteGcm = 0x1301;
constexpr uint32_t kSuiteCcm = 0x1304;
constexpr size_t kHeaderLen = 5;
constexpr size_t kTagLen = 16;
// The protocol's largest protected record: 2^14 bytes of content plus 256 of
// expansion. OpenSSL sends records of that size, so no smaller buffer is used.
constexpr size_t kMaxPayload = 16384 + 256;
constexpr size_t kMaxRecord = kHeaderLen + kMaxPayload;

class RecordCipher {
public:
    RecordCipher();
    ~RecordCipher();
    RecordCipher(const RecordCipher&) = delete;
    RecordCipher& operator=(const RecordCipher&) = delete;

    // Installs new keys; the sequence number starts again at 0. -1 when wolfCrypt
    // refuses the key.
    int init(const uint8_t key[16], const uint8_t iv[12], uint32_t suite);
    // The same from a traffic secret: its key and IV are derived here and wiped.
    int init_from_secret(const uint8_t secret[32], uint32_t suite);
    // Forgets the keys.
    void clear();
    bool ready() const { return ready_; }
    uint32_t suite() const { return suite_; }
    uint64_t sequence() const { return seq_; }
    // The nonce of the next record.
    void next_nonce(uint8_t nonce[12]) const;

    // `plaintext` already ends with its content-type byte and `header` announces
    // length + 16. Writes ciphertext and tag to out (which may be plaintext) and
    // returns length + 16, or -1.
    int seal(const uint8_t* plaintext, size_t length, uint8_t* out, const uint8_t header[kHeaderLen]);
    // Opens a payload of ciphertext and tag into out (which may be payload); returns
    // the plaintext length with its content-type byte, or -1. The sequence number
    // advances whether or not the record opens.
    int open(const uint8_t header[kHeaderLen], size_t payload_length, const uint8_t* payload, uint8_t* out);

private:
    // False when the sequence number is spent: the connection must end instead of
    // reusing a nonce.
    bool advance();

    Aes aes_;
    bool aes_live_ = false;
    bool ready_ = false;
    uint32_t suite_ = 0;
    uint8_t iv_[12] = {};
    uint8_t key_[16] = {};
    uint64_t seq_ = 0;
};

// Reads one whole record into buf (header included) within `time_limit_s` seconds
// (0 means 5) for the record as a whole. Returns the record length, or -1 after
// shutting the socket down and closing it (*fd becomes -1): time-out, closed
// connection, length 0, or a record longer than `capacity`.
int record_read(int* fd, uint8_t* buf, size_t capacity, int time_limit_s);
// Sends every byte within the time limit; -1 after closing the socket the same way.
int record_send(int* fd, const uint8_t* buf, size_t length, int time_limit_s = 5);
// Shuts a socket down in both directions and closes it.
void close_socket(int* fd);

}  // namespace vrell
