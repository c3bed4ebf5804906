/*
 * Talks to an identity module over a terminal device, one text line out and one back. Commands
 * pass through command, which writes a line and reads the answer under time limits; transmit wraps
 * an APDU as hexadecimal, while binder and derive use APDUs or text commands depending on the
 * hardware number. select_at_start must come first, since it opens, resets and synchronises the
 * port; open then unlocks the module, and close sends "off" but keeps the port for the next open.
 * A count of characters to show travels with a command, to hold PINs and secrets back from the
 * trace.
 */
#include "vrell/serial_im.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/hex.h"
#include "vrell/clock.h"
#include "vrell/key_schedule.h"

namespace vrell {
namespace {

// Five attempts with a read of one second each: a silent device holds up the start for about 5
// seconds.
constexpr int kSyncAttempts = 5;
constexpr int kSyncMs = 1000;
constexpr int kSyncLines = 16;  // lines read after "syn" before giving up

speed_t speed_of(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            // Any other rate falls back to 19200 without a message, so a new rate needs its own
            // case here.
            return B19200;
    }
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// "%2.2X " per byte, a new line and four spaces after every 16 bytes.
void dump(const char* label, const uint8_t* p, size_t n) {
    std::printf("%s: ", label);
    for (size_t i = 0; i < n; ++i) {
        std::printf("%2.2X ", p[i]);
        if (i % 16 == 15 && i + 1 < n) std::printf("\n    ");
    }
    std::printf("\n");
}

}  // namespace

SerialIm::~SerialIm() {
    if (fd_ >= 0) ::close(fd_);
}

// Each failing step says so with the system's error code, as the port's set-up
// steps do on every system; queue sizes and time-outs have no step here (the
// driver's queues are fixed and every wait is a poll with its own limit).
bool SerialIm::open_port() {
    if (fd_ >= 0) ::close(fd_);
    // O_NONBLOCK keeps open from waiting for a carrier and makes reads and writes return EAGAIN
    // instead of blocking, on which the time limits below rely. O_NOCTTY keeps the device from
    // becoming the controlling terminal.
    fd_ = ::open(s_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        if (s_.report_errors) std::printf("Open Serial Port Error !!! %d\n", errno);
        return false;
    }
    termios t;
    if (::tcgetattr(fd_, &t) != 0) {
        if (s_.report_errors) std::printf("GetCommState Serial Port Error !!! %d\n", errno);
        return close_port();
    }
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&t, speed_of(s_.baud));
    ::cfsetospeed(&t, speed_of(s_.baud));
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
        if (s_.report_errors) std::printf("SetSerial Serial Port Error !!! %d\n", errno);
        return close_port();
    }
    return true;
}

bool SerialIm::close_port() {
    // The close below may change errno, which select_at_start still prints as the reason.
    int e = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    errno = e;
    return false;
}

// A pseudo-terminal has no modem lines; their ioctls fail there and that is no fault.
void SerialIm::reset_device() {
    auto line = [this](int bit, bool on) { ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit); };
    // rts_reset counts only together with reset. It pulses RTS for 1 ms and then waits, while the
    // plain form holds DTR on through the wait; without reset only the wait remains. The flush at
    // the end drops what the device sent while starting, so that it is not taken for an answer.
    if (s_.reset && s_.rts_reset) {
        line(TIOCM_DTR, false);
        line(TIOCM_RTS, false);
        sleep_ms(10);
        line(TIOCM_RTS, true);
        sleep_ms(1);
        line(TIOCM_RTS, false);
        sleep_ms(s_.reset_wait_ms);
    } else if (s_.reset) {
        line(TIOCM_DTR, false);
        sleep_ms(10);
        line(TIOCM_DTR, true);
        sleep_ms(s_.reset_wait_ms);
        line(TIOCM_DTR, false);
    } else {
        sleep_ms(s_.reset_wait_ms);
    }
    ::tcflush(fd_, TCIOFLUSH);
}

// Its outcome is not decided here: the "off" exchange that follows does.
void SerialIm::synchronise() {
    std::string got;
    if (s_.hw == 144) {
        if (!write_line("syn", -1)) return;
        // Up to 16 lines are passed over, each with its own second, until "ERROR syn" appears or a
        // read fails.
        for (int i = 0; i < kSyncLines && read_line(&got, kSyncMs); ++i) {
            if (got == "ERROR syn") return;
        }
        return;
    }
    // Even an error in answer to the empty line shows that the device is listening. Each attempt
    // reads one line, so a start-up message that is not in the list uses up an attempt.
    for (int i = 0; i < kSyncAttempts; ++i) {
        if (!write_line("", -1)) return;
        if (read_line(&got, kSyncMs) && (got == "Ready" || got == "ERROR" || got == "ERROR No Command!" || got == "!"))
            return;
    }
}

int SerialIm::select_at_start(const std::string&) {
    if (!open_port()) {
        std::fprintf(stderr, "vrell: cannot open the identity module at %s: %s\n", s_.path.c_str(),
                     std::strerror(errno));
        return -1;
    }
    reset_device();
    synchronise();
    std::string answer;
    // A failure here leaves the port open; the destructor or the next start closes it.
    if (command("off", &answer) && answer == "OK") return 0;
    std::fprintf(stderr, "vrell: the identity module at %s does not answer\n", s_.path.c_str());
    return -1;
}

int SerialIm::open(const std::string& aid_hex, const std::string& pin) {
    std::string answer;
    if (s_.hw >= 100) {
        if (s_.hw != 144 && pin.size() != 4 && pin.size() != 8) return -1;
        // Showing 4 characters traces the word and hides the PIN: "user 1234" appears as "user...
        // 5 characters redacted".
        bool ok = command(s_.hw == 144 ? std::string("user") : "user " + pin, &answer, 4);
        return ok && answer == "OK" ? 0 : -1;
    }
    // The order is fixed: the module must be on before SELECT, and the PIN is checked by the
    // application that SELECT picked. The result of im_verify is passed on unchanged, so that a
    // refused PIN stays distinct from other failures.
    if (!command("on", &answer) || answer != "OK") return -1;
    if (im_select(*this, aid_hex) != 0) return -1;
    // A secure element's TLS application may have no PIN at all.
    return pin.empty() ? 0 : im_verify(*this, pin);
}

void SerialIm::close() {
    std::string ignored;
    if (fd_ >= 0) command("off", &ignored);
}

int SerialIm::binder(const uint8_t* in, size_t len, uint8_t out[32]) {
    if (s_.hw >= 100) return text_32("binder", in, len, out);
    return im_finished(*this, in, len, out);
}

int SerialIm::derive(const uint8_t* in, size_t len, uint8_t out[32]) {
    if (s_.hw >= 100) return text_32("derive", in, len, out);
    return im_derive(*this, in, len, out);
}

int SerialIm::text_32(const char* word, const uint8_t* in, size_t len, uint8_t out[32]) {
    if (len != 32) return -1;
    std::string line = std::string(word) + " " + brix::bytes_to_hex(in, len);
    // The first letter decides the secrecy: "derive" is traced only up to its space, 7 characters,
    // and the 64 digits after it are held back. A new secret command with another first letter
    // would be traced in full.
    bool secret = word[0] == 'd';
    std::string answer;
    bool ok = command(line, &answer, secret ? 7 : -1);
    wipe(&line[0], line.size());
    uint8_t buf[33];
    // One byte of room more than needed tells a long answer from an exact one.
    int rc = ok && answer != "ERROR" && brix::hex_to_bytes(answer, buf, sizeof buf) == 32 ? 0 : -1;
    if (rc == 0) std::memcpy(out, buf, 32);
    wipe(buf, sizeof buf);
    if (!answer.empty()) wipe(&answer[0], answer.size());
    return rc;
}

int SerialIm::transmit(const uint8_t* cmd, size_t len, uint8_t resp[kImResponseRoom]) {
    int shown = im_shown_bytes(cmd, len);
    if (!s_.quiet) {
        if (shown < 0) {
            dump("Tx", cmd, len);
        } else {
            // What is held back, and of which command: the command itself (VERIFY,
            // IM_derive) or only its answer (IM_ecdh).
            dump("Tx", cmd, static_cast<size_t>(shown));
            if (static_cast<size_t>(shown) < len)
                std::printf("    %s, %d bytes redacted\n", im_command_name(cmd, len), static_cast<int>(len) - shown);
            else
                std::printf("    %s, its answer redacted\n", im_command_name(cmd, len));
        }
    }
    long long t0 = now_ms();
    std::string line = "A " + brix::bytes_to_hex(cmd, len);
    std::string answer;
    // Turns bytes into characters of the line, "A " plus two digits each: 5 bytes shown make 12
    // characters.
    bool ok = command(line, &answer, shown < 0 ? -1 : 2 + 2 * shown);
    wipe(&line[0], line.size());
    // ERROR is caught before decoding, which skips characters that are not hexadecimal and so
    // would not report it.
    if (!ok || answer == "ERROR") return -1;
    // Hexadecimal pairs, any other character skipped, at most the response buffer.
    size_t n = brix::hex_to_bytes(answer, resp, kImResponseRoom);
    if (!answer.empty()) wipe(&answer[0], answer.size());
    if (!s_.quiet) {
        // Two bytes or fewer hold no more than the status word, so they are shown even for a
        // secret command; of a longer answer only the last two are.
        if (shown < 0 || n <= 2)
            dump("Rx", resp, n);
        else
            std::printf("Rx: %d bytes redacted, %2.2X %2.2X\n", static_cast<int>(n - 2), resp[n - 2], resp[n - 1]);
        std::printf(" [%d ms]\n", static_cast<int>(now_ms() - t0));
    }
    return static_cast<int>(n);
}

bool SerialIm::command(const std::string& line, std::string* answer, int shown) {
    // A count of 0 or more marks the answer as secret, even when it covers the whole line sent.
    return write_line(line, shown) && read_line(answer, s_.line_ms, shown >= 0);
}

bool SerialIm::write_line(const std::string& line, int shown) {
    if (fd_ < 0) return false;
    if (!s_.quiet) {
        if (shown < 0 || static_cast<size_t>(shown) >= line.size())
            std::printf(">%s\n", line.c_str());
        else
            std::printf(">%.*s... %d characters redacted\n", shown, line.c_str(),
                        static_cast<int>(line.size()) - shown);
    }
    std::string out = line + "\r\n";
    size_t done = 0;
    long long t0 = now_ms();
    // The driver may take only part of the line, so the rest is offered again; all the waits share
    // one limit of line_ms counted from t0.
    while (done < out.size()) {
        ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        int left = s_.line_ms - static_cast<int>(now_ms() - t0);
        pollfd p{fd_, POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, left) < 0) break;
    }
    int e = errno;
    wipe(&out[0], out.size());
    if (done == out.size()) return true;
    // A write that timed out has no system error of its own.
    if (s_.report_errors) std::printf("Serial Error Write %d !!!\n", e == EAGAIN || e == EINTR ? ETIMEDOUT : e);
    return false;
}

bool SerialIm::read_failed(int err) {
    if (s_.report_errors) std::printf("Serial Error Read %d !!!\n", err);
    return false;
}

bool SerialIm::read_line(std::string* out, int timeout_ms, bool secret) {
    out->clear();
    long long t0 = now_ms();
    for (;;) {
        // The limit covers the whole line, so a device that trickles characters cannot stretch it.
        int left = timeout_ms - static_cast<int>(now_ms() - t0);
        if (left <= 0) {
            if (!s_.quiet) std::printf("RxTimeout %d ms\n", timeout_ms);
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR) return read_failed(errno);
        if (r <= 0) continue;
        char c;
        // Reading one byte at a time leaves whatever follows the line feed in the driver's queue
        // for the next call.
        ssize_t n = ::read(fd_, &c, 1);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // The device went away (EIO on a terminal whose other side closed) or ended.
        if (n != 1) return read_failed(n == 0 ? EIO : errno);
        if (c == '\r') continue;
        if (c == '\n') break;
        if (out->size() >= kLineMax) return false;
        out->push_back(c);
    }
    if (!s_.quiet) {
        // Answers of up to 4 characters, such as OK or a bare status word, and ERROR are traced
        // even for a secret command.
        if (secret && out->size() > 4 && *out != "ERROR")
            std::printf("<%d characters redacted\n", static_cast<int>(out->size()));
        else
            std::printf("<%s\n", out->c_str());
    }
    return true;
}

}  // namespace vrell
