// TLS 1.3 record protection for vrell: one RecordCipher per direction, AES-128-GCM
// (0x1301) or AES-128-CCM (0x1304) from wolfCrypt, the reading and sending of whole
// records on a socket with a time limit, and the RecordLayer through which the
// client and the server modes seal, open and receive protected records alike.
#pragma once
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vrell/key_schedule.h"

namespace vrell {

constexpr uint32_t kSuiteGcm = 0x1301;
constexpr uint32_t kSuiteCcm = 0x1304;
constexpr size_t kHeaderLen = 5;
constexpr size_t kTagLen = 16;
// The protocol's largest protected record: 2^14 bytes of content plus 256 of
// expansion. OpenSSL sends records of that size, so no smaller buffer is used.
constexpr size_t kMaxPayload = 16384 + 256;
constexpr size_t kMaxRecord = kHeaderLen + kMaxPayload;
// Room in front of and behind the content of a protected record: header,
// content-type byte and tag.
constexpr size_t kRecordOverhead = kHeaderLen + 1 + kTagLen;

// Content types.
constexpr uint8_t kChangeCipherSpec = 0x14;
constexpr uint8_t kAlert = 0x15;
constexpr uint8_t kHandshake = 0x16;
constexpr uint8_t kApplicationData = 0x17;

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

// Why a record could not be read.
enum class ReadFailure { none, time_out, closed, empty, too_long };

// Reads one whole record into buf (header included) within `time_limit_s` seconds
// (0 means 5) for the record as a whole. Returns the record length, or -1 after
// shutting the socket down and closing it (*fd becomes -1): time-out, closed
// connection, length 0, or a record longer than `capacity`; *why tells which.
int record_read(int* fd, uint8_t* buf, size_t capacity, int time_limit_s, ReadFailure* why = nullptr);
// Sends every byte within the time limit; -1 after closing the socket the same way.
int record_send(int* fd, const uint8_t* buf, size_t length, int time_limit_s = 5);
// Shuts a socket down in both directions and closes it.
void close_socket(int* fd);

// The content of a protected record is at rec + kHeaderLen. Sealing writes the
// header and the inner content type and protects it in place: the whole record's
// length, or -1 when it does not fit `room`. Opening works in place too: the
// content length (the zero padding and the content type dropped) with the type in
// *type, or -1 when the record is not protected or does not open.
int seal_record(RecordCipher& c, uint8_t* rec, size_t room, size_t len, uint8_t type);
int open_record(RecordCipher& c, uint8_t* rec, size_t len, uint8_t* type);

// Which end of a connection a RecordLayer is.
enum class Side { client, server };

// One end of a protected connection: its socket, the buffer that holds one whole
// record, the cipher of each direction and the traffic secrets they come from.
struct RecordLayer {
    explicit RecordLayer(Side side);
    ~RecordLayer();
    RecordLayer(const RecordLayer&) = delete;
    RecordLayer& operator=(const RecordLayer&) = delete;

    Side side;
    int fd = -1;
    int time_limit = 5;           // seconds per record; 0 means 5
    long long deadline_ms = 0;    // when set, no wait on the peer goes past it
    std::vector<uint8_t> buffer;  // one whole record, header included
    RecordCipher read_cipher, write_cipher;
    TrafficSecrets traffic = {};
    std::string failure;  // why the connection ended, in words for the user

    size_t capacity() const { return buffer.size(); }
    // Content lives just behind the record header.
    uint8_t* send_area() { return buffer.data() + kHeaderLen; }
    uint8_t* receive_area() { return buffer.data() + kHeaderLen; }
    // The most content one record of this connection can carry.
    size_t max_data() const { return capacity() - kRecordOverhead; }
    // The wait for the next record: the time limit, cut to what the deadline leaves.
    int wait_s() const;
    const char* peer() const { return side == Side::client ? "server" : "client"; }

    // Load the handshake or the application traffic secrets into both ciphers.
    int install_handshake_keys(uint32_t suite);
    int install_application_keys(uint32_t suite);
    // Seals `len` bytes of the send area as one record of inner type `type` and sends
    // it. 0, or -1: more than max_data() bytes, or the socket closed.
    int send(size_t len, uint8_t type);
    // Opens the record held in the buffer (`len` bytes, header included): the content
    // length, -1 with the socket closed when it does not open.
    int open(size_t len, uint8_t* type);
    // Reads one whole record of at most `room` bytes into the buffer, in the clear or
    // still to be opened: its length, or -1 with the socket closed and the reason.
    int read_record(size_t room);
    // Reads one record and opens it.
    int receive(uint8_t* type);
    // Reads until an application-data record arrives and returns its length (the data
    // end with a zero byte). Handshake messages in between: both sides follow a
    // KeyUpdate to the peer's next keys and, when it asks, answer with their own and
    // move to their next keys; a client reads past anything else (session tickets).
    // An alert, a record that does not open, a malformed KeyUpdate, a server's
    // handshake message from a client, or more than kMaxPostHandshake messages in a
    // row end the connection with -1 and `failure` set.
    int receive_application();
    // close_notify under the write keys in place; nothing without a connection.
    void send_close_notify();
    // Ends the connection: the socket closed, the keys forgotten, `why` kept unless a
    // reason is already known. Returns -1.
    int fail(const std::string& why);

    static constexpr int kMaxPostHandshake = 32;

private:
    int post_handshake(size_t len, int* messages);
    int follow_key_update(bool requested);
    uint8_t* read_secret() { return side == Side::client ? traffic.server_application : traffic.client_application; }
    uint8_t* write_secret() { return side == Side::client ? traffic.client_application : traffic.server_application; }
};

}  // namespace vrell
