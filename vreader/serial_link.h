// The line protocol of a serial device that holds a secure element: one line out,
// one line back. Connect handshakes per device mode, APDU lines, the "off" line.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vreader/card_config.h"
#include "vreader/serial_port.h"

namespace brix::vreader {

constexpr size_t kReplyRoom = 1024;     // one reply line with its CR LF and a zero
constexpr size_t kMaxCommandBytes = 300; // "A " and 600 digits fit the 604-byte line
constexpr int kMaxPortNumber = 9999;

enum class LineResult { kLine, kTooLong, kTimeout, kFailed };

// The port number of a serial reader name "COMn/label", or 0 when the name is not one.
int serial_port_number(const char* name);

// The response of an APDU reply line (its CR LF included): -1 for "ERROR", for a
// character that is not a hexadecimal digit, or for more than room bytes.
int serial_decode_response(const char* reply, size_t reply_len, uint8_t* rsp, size_t room, size_t* rsp_len);

class SerialLink {
public:
    // Opens the reader's port and runs the handshake of the device mode. 1 when the
    // device is ready, -1 otherwise; a failed handshake closes the port again. May
    // change sbaud, sflush and stimeout for every later connect.
    int connect(const char* name, CardSettings& settings);
    // One APDU: "A " and the command in hexadecimal, the response decoded from the
    // reply. -1 when there is no usable reply or the response exceeds `room`.
    int transmit(const uint8_t* cmd, size_t len, uint8_t* rsp, size_t room, size_t* rsp_len,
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

    void reset_pulse();
    SerialPort& port() { return port_; }

private:
    bool handshake_mode0(CardSettings& settings);
    bool handshake_mode1(CardSettings& settings);
    bool handshake_mode100(CardSettings& settings);
    bool retry_until(const char* line, const char* expected, int limit_ms);

    SerialPort port_;
    char reply_[kReplyRoom] = {};
    size_t reply_len_ = 0;
    bool overflow_ = false;
};

}  // namespace brix::vreader
