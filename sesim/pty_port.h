// A pseudo-terminal that stands for a serial port: the host opens the slave side
// through a symbolic link (e.g. $BRIX_PORT_DIR/COM3) and the device answers on the
// master side, line by line.
#pragma once
#include <atomic>
#include <string>

#include "sesim/serial_device.h"
#include "sesim/unique_fd.h"

namespace sesim {

class PtyPort {
public:
    // Longest host line kept; a longer one is answered "ERROR" and never stored.
    static constexpr size_t kLineMax = 1024;

    PtyPort() = default;
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    // Creates the pty in raw mode and points `link_path` at its slave (an existing
    // symbolic link there is replaced; any other file is refused).
    bool create(const std::string& link_path, std::string* err);

    const std::string& slave_path() const { return slave_; }
    const std::string& link_path() const { return link_; }

    // Serves host lines until `stop` is set.
    void run(SerialDevice& device, const std::atomic<bool>& stop);

private:
    void take_byte(SerialDevice& device, uint8_t b);
    void send_line(const std::string& text);

    UniqueFd master_;
    std::string slave_;
    std::string link_;
    char line_[kLineMax];
    size_t line_len_ = 0;
    bool line_overflow_ = false;
};

}  // namespace sesim
