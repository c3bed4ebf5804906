#include "vreader/serial_link.h"

#include <cstdio>
#include <cstring>

#include "common/hex.h"
#include "common/port_path.h"
#include "platform/clock.h"

namespace brix::vreader {

namespace {

constexpr int kHandshakeTries = 5;
constexpr int kModeZeroBaud = 115200;
constexpr size_t kLineRoom = 1024;     // a line sent: text, CR LF, zero
constexpr size_t kApduLineRoom = 604;  // "A ", 600 digits, room for the end

bool all_digits(const char* p, size_t n) {
    // Without this, "COM/label" would pass as a number with no digits.
    if (n == 0) return false;
    for (size_t i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') return false;
    }
    return true;
}

}  // namespace

int serial_port_number(const char* name) {
    if (std::strlen(name) < 4 || std::strncmp(name, "COM", 3) != 0) return 0;
    const char* slash = std::strchr(name + 3, '/');
    if (!slash) return 0;
    size_t n = static_cast<size_t>(slash - (name + 3));
    // At most four digits, so the sum below cannot overflow and stays within kMaxPortNumber:
    // "COM12/x" gives 12, "COM12345/x" gives 0.
    if (n > 4 || !all_digits(name + 3, n)) return 0;
    int port = 0;
    for (size_t i = 0; i < n; i++) port = port * 10 + (name[3 + i] - '0');
    // Port 0 is no port, which leaves 0 free to mean "not a serial name".
    return port >= 1 && port <= kMaxPortNumber ? port : 0;
}

void SerialLink::reset_pulse() {
    port_.set_dtr(true);
    // DTR is held for 10 ms, and the device then gets 100 ms before the caller sends its first
    // line.
    sleep_ms(10);
    port_.set_dtr(false);
    sleep_ms(100);
}

void SerialLink::start_line() {
    reply_len_ = 0;
    reply_[0] = '\0';
    overflow_ = false;
}

bool SerialLink::take_byte(unsigned char c, LineResult* done) {
    if (c & 0x80) return false;
    // One place stays reserved for the zero, so at most 1023 characters are kept. The line feed
    // needs a place too: if it does not fit, the line counts as too long, and a kLine reply
    // therefore ends in a line feed.
    if (reply_len_ < kReplyRoom - 1) {
        reply_[reply_len_++] = static_cast<char>(c);
        reply_[reply_len_] = '\0';
    } else {
        overflow_ = true;
    }
    if (c != '\n') return false;
    if (!overflow_) {
        *done = LineResult::kLine;
        return true;
    }
    // A cut line would decode as a shorter, wrong answer.
    reply_len_ = 0;
    reply_[0] = '\0';
    *done = LineResult::kTooLong;
    return true;
}

LineResult SerialLink::read_line(int limit_ms) {
    start_line();
    int64_t start = monotonic_ms();
    for (;;) {
        unsigned char c;
        ReadResult r = port_.read_byte(&c);
        if (r == ReadResult::kFailed) return LineResult::kFailed;
        LineResult done;
        // A finished line is returned before the clock is looked at, so one that completes just
        // past the limit still counts.
        if (r == ReadResult::kByte && take_byte(c, &done)) return done;
        // Checked after every byte too: a device that never stops talking must not
        // hold the reader beyond the limit either.
        if (monotonic_ms() - start > limit_ms) {
            port_.purge_input();
            return LineResult::kTimeout;
        }
    }
}

bool SerialLink::line_exchange(const char* text, int limit_ms) {
    char line[kLineRoom];
    int n = std::snprintf(line, sizeof line, "%s\r\n", text);
    // The reply is emptied before anything can fail, so a caller that ignores the result reads an
    // empty reply and not the previous answer.
    reply_len_ = 0;
    reply_[0] = '\0';
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) return false;
    // Whatever is waiting now answered an earlier line (one that timed out, or came
    // unasked): read as this line's reply it would shift every later answer by one.
    port_.purge_input();
    // A failed write shows as a missing reply.
    port_.write_all(line, static_cast<size_t>(n));
    last_result_ = read_line(limit_ms);
    if (last_result_ == LineResult::kLine) return true;
    reply_len_ = 0;
    reply_[0] = '\0';
    return false;
}

bool SerialLink::reply_is(const char* expected) const {
    return std::strcmp(reply_, expected) == 0;
}

bool SerialLink::retry_until(const char* line, const char* expected, int limit_ms) {
    // A wrong answer uses up a try just as silence does. A silent device costs the full limit each
    // time: with 1000 ms, about 5 seconds before the handshake gives up.
    for (int i = 0; i < kHandshakeTries; i++) {
        if (line_exchange(line, limit_ms) && reply_is(expected)) return true;
    }
    return false;
}

bool SerialLink::power_card(const char* line, const CardSettings& s) {
    if (line_exchange(line, s.stimeout) && reply_is("OK\r\n")) return true;
    // Only a whole line other than OK counts as a refusal. Silence, a failed port or an overlong
    // line leaves this false, and connect then reports the reader as unavailable instead of the
    // card as missing.
    card_refused_ = last_result_ == LineResult::kLine;
    return false;
}

bool SerialLink::handshake_mode0(CardSettings& s) {
    // The port is already open here, so the extra flush first takes effect when a later connect
    // uses the same settings.
    s.sflush = true;
    if (!retry_until("echo", "OK\r\n", s.stimeout)) return false;
    // The answer to "debug" is ignored; only "on2" decides from here on.
    if (s.debug) line_exchange("debug", s.stimeout);
    return power_card("on2", s);
}

bool SerialLink::handshake_mode1(CardSettings& s) {
    // An empty line is sent to draw out the "Ready" prompt.
    if (!retry_until("", "Ready\r\n", s.stimeout)) return false;
    if (!line_exchange("nodebug", s.stimeout) || !reply_is("OK\r\n")) return false;
    // The script lines run in order before the card is powered, and the first one not answered
    // with OK ends the handshake.
    for (size_t i = 0; i < s.script.size(); i++) {
        if (!line_exchange(s.script.line(i), s.stimeout) || !reply_is("OK\r\n")) return false;
    }
    return power_card("on", s);
}

ConnectResult SerialLink::connect(const char* name, CardSettings& s) {
    int n = serial_port_number(name);
    if (n == 0) return ConnectResult::kUnknownReader;
    // A reader whose port is open is in use: the port is not shared.
    if (port_.is_open()) return ConnectResult::kInUse;
    if (s.smode == 0) s.sbaud = kModeZeroBaud;
    if (!port_.open(brix::com_port_path(n).c_str(), s.sbaud, s.stxtimeout, s.sflush))
        return ConnectResult::kReaderUnavailable;
    card_refused_ = false;
    if (s.smode != 100) reset_pulse();
    bool ok = false;
    switch (s.smode) {
        case 0:
            ok = handshake_mode0(s);
            break;
        case 1:
            ok = handshake_mode1(s);
            break;
        case 100:
            ok = handshake_mode100(s);
            break;
        default:
            ok = false;
            break;
    }
    if (!ok) {
        // The device answered up to its last step ("on", "on2") and refused that one:
        // it is there, its card is not.
        const bool card_refused = card_refused_;
        // Left open, the port would keep the reader from ever connecting again.
        port_.close();
        return card_refused ? ConnectResult::kNoCard : ConnectResult::kReaderUnavailable;
    }
    return ConnectResult::kConnected;
}

void SerialLink::ask_atr(const CardSettings& s, CardAtr* atr) {
    atr->clear();
    // The shorter of the two limits: a stimeout of 500 waits 500 ms, one of 5000 waits 2000 ms.
    const int limit = s.stimeout < kAtrAskLimitMs ? s.stimeout : kAtrAskLimitMs;
    if (port_.is_open() && line_exchange("atr", limit)) atr_from_hex(reply_, reply_len_, atr);
}

LONG SerialLink::transmit(const uint8_t* cmd, size_t len, uint8_t* rsp, size_t room, size_t* rsp_len,
                          const CardSettings& s) {
    *rsp_len = 0;
    if (len > kMaxCommandBytes) return SCARD_E_INSUFFICIENT_BUFFER;
    if (!port_.is_open()) return SCARD_W_REMOVED_CARD;
    char line[kApduLineRoom + 1];
    line[0] = 'A';
    line[1] = ' ';
    *brix::hex_write(line + 2, cmd, len) = '\0';
    if (!line_exchange(line, s.stimeout)) {
        if (last_result_ == LineResult::kTimeout) return SCARD_E_TIMEOUT;
        if (last_result_ == LineResult::kFailed) return SCARD_W_REMOVED_CARD;
        return SCARD_E_NOT_TRANSACTED;
    }
    int rc = serial_decode_response(reply_, reply_len_, rsp, room, rsp_len);
    if (rc == -2) return SCARD_E_INSUFFICIENT_BUFFER;
    return rc == 0 ? SCARD_S_SUCCESS : SCARD_E_NOT_TRANSACTED;
}

int serial_decode_response(const char* reply, size_t reply_len, uint8_t* rsp, size_t room, size_t* rsp_len) {
    *rsp_len = 0;
    if (reply_len == 7 && std::memcmp(reply, "ERROR\r\n", 7) == 0) return -1;
    size_t text = reply_len;
    // The line end is stripped before counting: "9000" with CR LF is 6 characters, leaves 4, and
    // decodes to the two bytes 90 00.
    if (text > 0 && reply[text - 1] == '\n') text--;
    if (text > 0 && reply[text - 1] == '\r') text--;
    size_t count = text / 2;
    // Checked before the first byte is stored, so rsp is untouched when the response does not fit.
    if (count > room) {
        *rsp_len = count;
        return -2;
    }
    for (size_t i = 0; i < count; i++) {
        int hi = hex_digit(reply[2 * i]);
        int lo = hex_digit(reply[2 * i + 1]);
        // Bytes decoded so far stay in rsp, but *rsp_len is still 0, so the length is what tells
        // the caller that nothing is valid.
        if (hi < 0 || lo < 0) return -1;
        rsp[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    *rsp_len = count;
    return 0;
}

void SerialLink::disconnect(const CardSettings& s) {
    // "off" has to go out while the port is still open; a silent device delays the close by up to
    // stimeout.
    if (port_.is_open()) line_exchange("off", s.stimeout);
    port_.close();
}

}  // namespace brix::vreader
