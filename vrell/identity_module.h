// The identity module's command set: the APDUs that select and unlock it and the
// operations that use its PSK and keys. Each operation builds its command, sends it
// over a transport and checks the answer's length before any byte of it is used.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vrell {

// Every answer is read into this many bytes: 256 data bytes and the status word.
constexpr size_t kImResponseRoom = 258;
constexpr size_t kImPointLen = 65;
constexpr uint8_t kImEphemeralKey = 255;
constexpr uint8_t kImSigningKey = 0;

// Results besides 0 and lengths. A refused PIN is told apart so that a caller stops
// before a misconfigured PIN burns the module's remaining tries.
constexpr int kImFailed = -1;
constexpr int kImPinRefused = -2;

// One way of reaching a module: sends a command APDU and stores the answer (data
// then status word) in `resp`; returns the answer's length or -1 when the transport
// failed.
class ImTransport {
public:
    virtual ~ImTransport() = default;
    virtual int transmit(const uint8_t* cmd, size_t len, uint8_t resp[kImResponseRoom]) = 0;
};

// The VERIFY command for a PIN of 4 (P2 00) or 8 (P2 01) characters, the only
// lengths a module knows; every transport sends this one form. Returns the command
// length, or -1 for any other PIN length.
constexpr size_t kVerifyMaxLen = 5 + 8;
int build_verify(const std::string& pin, uint8_t out[kVerifyMaxLen]);

// SELECT by AID, the AID given as hexadecimal text of 1 to 16 bytes; every
// transport sends this one form. Returns the command length, or -1.
constexpr size_t kSelectMaxLen = 5 + 16;
int build_select(const std::string& aid_hex, uint8_t out[kSelectMaxLen]);

// How many leading bytes of a command a trace may show: the PIN of VERIFY and the
// ECDHE secret that goes into the derivation are held back, and so are the answers
// of those commands and of ECDH. -1: the whole command and its answer.
int im_shown_bytes(const uint8_t* cmd, size_t len);
// What a command is, by its name in the traces ("VERIFY", "IM_ecdh", ...).
const char* im_command_name(const uint8_t* cmd, size_t len);

// AID as hexadecimal text. 0, or -1.
int im_select(ImTransport& t, const std::string& aid_hex);
// 0, kImPinRefused on 63Cx or 6983, -1 otherwise.
int im_verify(ImTransport& t, const std::string& pin);
// The binder over a hash and the handshake secret from an ECDHE secret; the input is
// 1 to 255 bytes. 0, or -1 unless the module answers exactly 32 bytes.
int im_finished(ImTransport& t, const uint8_t* in, size_t len, uint8_t out[32]);
int im_derive(ImTransport& t, const uint8_t* in, size_t len, uint8_t out[32]);
int im_ecdh(ImTransport& t, uint8_t key, const uint8_t point[kImPointLen], uint8_t out[32]);
// The key's uncompressed public point. 0, or -1.
int im_getkey(ImTransport& t, uint8_t key, uint8_t point[kImPointLen]);
// DER ECDSA signature of a 32-byte digest into `sig` (room bytes). Its length, or -1.
int im_sign(ImTransport& t, uint8_t key, const uint8_t digest[32], uint8_t* sig, size_t room);
// The label value for P1 00 or 01 over 3 bytes. Its length, or -1.
int im_label(ImTransport& t, uint8_t p1, const uint8_t in[3], uint8_t* out, size_t room);

// A module that vrell reaches itself: on a serial device, or in a reader of its
// reader layer. Binder and derivation are APDUs unless the device computes them from
// text commands.
class ImDevice : public ImTransport {
public:
    // Once, before the first use: the serial device opened and synchronised, or the
    // reader found whose module answers the SELECT of `aid_hex`. 0, or -1.
    virtual int select_at_start(const std::string& aid_hex) = 0;
    // Unlocks the module for one use. 0, kImPinRefused when it refused the PIN, or -1.
    virtual int open(const std::string& aid_hex, const std::string& pin) = 0;
    virtual void close() = 0;
    virtual int binder(const uint8_t* in, size_t len, uint8_t out[32]) { return im_finished(*this, in, len, out); }
    virtual int derive(const uint8_t* in, size_t len, uint8_t out[32]) { return im_derive(*this, in, len, out); }
};

}  // namespace vrell
