// A serial port on a tty device, raw 8N1, read one byte at a time with a short wait.
#pragma once
#include <cstddef>
#include <string>

namespace brix::vreader {

enum class ReadResult { kByte, kNone, kFailed };

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort() { close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device exclusively, sets the speed with 8 data bits, no parity, one
    // stop bit, raw, and flushes it (once more when `extra_flush`). `write_limit_ms`
    // bounds each write (0: none). False (and closed) on any failure; a speed that
    // termios does not know is reported on stderr.
    bool open(const char* path, int baud, int write_limit_ms, bool extra_flush);
    void close();
    bool is_open() const { return fd_ >= 0; }

    // Waits at most 10 ms for one byte.
    ReadResult read_byte(unsigned char* out);
    // The whole buffer within the write limit.
    bool write_all(const char* data, size_t len);
    // Drops whatever the device sent that nobody has read yet.
    void purge_input();
    // Modem lines. A device that has none (a pseudo-terminal) refuses; that is no
    // failure of the link, so nothing is reported.
    void set_dtr(bool on);
    void set_rts(bool on);

private:
    void set_modem_line(int line, bool on);
    int fd_ = -1;
    int write_limit_ms_ = 0;
};

}  // namespace brix::vreader
