#include "vreader/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"

namespace brix::vreader {

namespace {

// Also bounds how late a caller that loops over read_byte notices that its own time limit has
// passed.
constexpr int kReadWaitMs = 10;

struct SpeedRow {
    int baud;
    speed_t code;
};

const SpeedRow kSpeeds[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

// Only exact matches count, with no rounding to the nearest speed: 9601 is refused.
bool speed_code(int baud, speed_t* out) {
    for (const SpeedRow& row : kSpeeds) {
        if (row.baud == baud) {
            *out = row.code;
            return true;
        }
    }
    return false;
}

}  // namespace

bool SerialPort::open(const char* path, int baud, int write_limit_ms, bool extra_flush) {
    // Opening again would otherwise leak the previous descriptor.
    close();
    speed_t speed;
    if (!speed_code(baud, &speed)) {
        // Nothing else tells the user why the reader never connects.
        std::fprintf(stderr, "%s: sbaud %d is not a serial speed\n", path, baud);
        return false;
    }
    // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps open
    // from waiting for a carrier signal.
    fd_ = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    write_limit_ms_ = write_limit_ms > 0 ? write_limit_ms : 0;
    struct termios tio;
    // TIOCEXCL makes further opens of the device by ordinary processes fail.
    bool ok = ioctl(fd_, TIOCEXCL) == 0 && tcgetattr(fd_, &tio) == 0;
    if (ok) {
        cfmakeraw(&tio);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        // CLOCAL ignores the modem status lines, and CREAD turns the receiver on.
        tio.c_cflag |= CS8 | CLOCAL | CREAD;
        // With both at 0 a read returns at once with whatever is there; the waiting is left to
        // poll.
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ok = cfsetispeed(&tio, speed) == 0 && cfsetospeed(&tio, speed) == 0 && tcsetattr(fd_, TCSANOW, &tio) == 0 &&
             tcflush(fd_, TCIOFLUSH) == 0;
    }
    if (!ok) {
        close();
        return false;
    }
    if (extra_flush) tcflush(fd_, TCIOFLUSH);
    return true;
}

void SerialPort::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless, such as the destructor's after an explicit one.
    fd_ = -1;
}

ReadResult SerialPort::read_byte(unsigned char* out) {
    if (fd_ < 0) return ReadResult::kFailed;
    struct pollfd p = {fd_, POLLIN, 0};
    int n = poll(&p, 1, kReadWaitMs);
    // A signal is no failure of the port: the caller gets kNone and simply asks again.
    if (n < 0) return errno == EINTR ? ReadResult::kNone : ReadResult::kFailed;
    if (n == 0) return ReadResult::kNone;
    ssize_t r = ::read(fd_, out, 1);
    if (r == 1) return ReadResult::kByte;
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return ReadResult::kNone;
    // End of file or an error (a hung-up device reports both through poll at once).
    return ReadResult::kFailed;
}

bool SerialPort::write_all(const char* data, size_t len) {
    if (fd_ < 0) return false;
    // One deadline covers the whole buffer, however many writes it takes; 0 stands for no
    // deadline.
    int64_t deadline = write_limit_ms_ > 0 ? monotonic_ms() + write_limit_ms_ : 0;
    size_t done = 0;
    while (done < len) {
        ssize_t w = ::write(fd_, data + done, len - done);
        if (w > 0) {
            // A write may take only part of the data; the next one continues behind it.
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
        int wait = 100;
        if (deadline) {
            int64_t left = deadline - monotonic_ms();
            if (left <= 0) return false;
            // Never waits past the deadline: a limit of 250 ms on a blocked port gives waits of
            // about 100, 100 and 50 ms.
            if (left < wait) wait = static_cast<int>(left);
        }
        struct pollfd p = {fd_, POLLOUT, 0};
        if (poll(&p, 1, wait) < 0 && errno != EINTR) return false;
    }
    return true;
}

void SerialPort::purge_input() {
    // Input only: bytes still on their way out are not dropped.
    if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

void SerialPort::set_modem_line(int line, bool on) {
    if (fd_ < 0) return;
    // These two requests set or clear just the given bit, so changing DTR leaves RTS as it was.
    ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line);
}

void SerialPort::set_dtr(bool on) {
    set_modem_line(TIOCM_DTR, on);
}
void SerialPort::set_rts(bool on) {
    set_modem_line(TIOCM_RTS, on);
}

}  // namespace brix::vreader
