// The line protocol of a serial device that holds a secure element: one line out,
// one line back. Connect handshakes per device mode, APDU lines, the "off" line.
#pragma once
#include <PCSC/winscard.h>

#include <cstddef>
#include <cstdint>

#include "vreader/card_atr.h"
#include "vreader/card_config.h"
#include "vreader/connect_result.h"
#include "vreader/serial_port.h"

namespace brix::vreader {

constexpr size_t kReplyRoom = 1024;       // one reply line with its CR LF and a zero
constexpr size_t kMaxCommandBytes = 300;  // "A " and 600 digits fit the 604-byte line
constexpr int kMaxPortNumber = 9999;
// The longest wait for the answer to "atr": a device that does not know the line may
// stay silent, and the connect must not wait stimeout for it.
constexpr int kAtrAskLimitMs = 2000;

enum class LineResult { kLine, kTooLong, kTimeout, kFailed };

// The port number of a serial reader name "COMn/label", or 0 when the name is not one.
int serial_port_number(const char* name);

// The response of an APDU reply line (its CR LF included): -1 for "ERROR" or for a
// character that is not a hexadecimal digit; -2 for more than room bytes, with the
// count in *rsp_len.
int serial_decode_response(const char* reply, size_t reply_len, uint8_t* rsp, size_t room, size_t* rsp_len);

class SerialLink {
public:
    // Opens the reader's port and runs the handshake of the device mode; a failed
    // handshake closes the port again. May change sbaud, sflush and stimeout for every
    // later connect. A port that is open already is in use, a port that cannot be
    // opened or a device that does not answer its handshake an unavailable reader, a
    // device that refuses to power its card ("on", "on2") no card.
    ConnectResult connect(const char* name, CardSettings& settings);
    // Asks the device for its card's answer-to-reset ("atr"), within the reply limit
    // but at most kAtrAskLimitMs; *atr stays empty unless the reply is one in
    // hexadecimal.
    void ask_atr(const CardSettings& settings, CardAtr* atr);
    // One APDU: "A " and the command in hexadecimal, the response decoded from the
    // reply. pcsc-lite's code for the outcome: a response beyond `room` is
    // SCARD_E_INSUFFICIENT_BUFFER with its length in *rsp_len; no reply in time a
    // timeout; a port that fails a card that is gone; "ERROR" or a reply that is no
    // response a failed exchange.
    LONG transmit(const uint8_t* cmd, size_t len, uint8_t* rsp, size_t room, size_t* rsp_len,
                  const CardSettings& settings);
    // Says "off" to the device, ignores its answer, closes the port.
    void disconnect(const CardSettings& settings);
    void close() { port_.close(); }
    bool is_open() const { return port_.is_open(); }

    // One line from the device within `limit_ms` of true elapsed time. Bytes with the
    // high bit set are dropped. A line longer than the buffer is read up to its line
    // feed and reported as kTooLong, with nothing kept. After a timeout the input is
    // purged, so that the late rest of the line cannot pass for the next reply.
    LineResult read_line(int limit_ms);
    // The line assembly of read_line: start_line, then one byte after the other until
    // take_byte says the line ended (done is then kLine or kTooLong).
    void start_line();
    bool take_byte(unsigned char c, LineResult* done);
    // Purges the input, sends text and CR LF, then reads the reply. False when no
    // whole reply came; the reply then reads as empty.
    bool line_exchange(const char* text, int limit_ms);
    // The last reply line, with its CR LF, zero-terminated.
    const char* reply() const { return reply_; }
    size_t reply_length() const { return reply_len_; }
    bool reply_is(const char* expected) const;
    // How the last line exchange or read ended.
    LineResult last_result() const { return last_result_; }

    void reset_pulse();
    SerialPort& port() { return port_; }

private:
    bool handshake_mode0(CardSettings& settings);
    bool handshake_mode1(CardSettings& settings);
    bool handshake_mode100(CardSettings& settings);
    // The last handshake step: the device powers its card.
    bool power_card(const char* line, const CardSettings& settings);
    bool retry_until(const char* line, const char* expected, int limit_ms);

    SerialPort port_;
    char reply_[kReplyRoom] = {};
    size_t reply_len_ = 0;
    bool overflow_ = false;
    LineResult last_result_ = LineResult::kLine;
    bool card_refused_ = false;  // the device answered "on"/"on2" with something else
};

}  // namespace brix::vreader
