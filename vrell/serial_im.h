// An identity module on a serial device: HW 1-99 relay APDUs as "A <hex>" lines,
// HW 100 and above compute binder and derivation themselves from text commands and
// are unlocked with "user"; HW 144 starts with "syn" and an anonymous "user".
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vrell/identity_module.h"

namespace vrell {

struct SerialImSettings {
    int hw = 1;
    std::string path;  // the device to open
    int baud = 19200;
    int reset_wait_ms = 1000;
    bool reset = false;
    bool rts_reset = false;
    int line_ms = 6000;  // time limit of one answer line
    bool quiet = false;  // no trace of the lines and APDUs
    // The port's failures ("Serial Error Read 5 !!!", ...); -H quiet leaves them to
    // the run's one line on standard error.
    bool report_errors = true;
};

class SerialIm : public ImDevice {
public:
    static constexpr size_t kLineMax = 600;  // longest line read; longer is a failure

    explicit SerialIm(SerialImSettings s) : s_(std::move(s)) {}
    ~SerialIm() override;
    SerialIm(const SerialIm&) = delete;
    SerialIm& operator=(const SerialIm&) = delete;

    // Opens and synchronises the device, then requires "OK" to "off". 0, or -1.
    // The device is its module: no AID picks it.
    int select_at_start(const std::string& aid_hex = std::string()) override;
    // Unlocks the module: "on", SELECT and VERIFY for HW 1-99, "user" above. 0,
    // kImPinRefused when the module refused the PIN, or -1.
    int open(const std::string& aid_hex, const std::string& pin) override;
    // "off", answer ignored.
    void close() override;
    // The binder and the derivation as this kind of device computes them. 0, or -1.
    int binder(const uint8_t* in, size_t len, uint8_t out[32]) override;
    int derive(const uint8_t* in, size_t len, uint8_t out[32]) override;

    int transmit(const uint8_t* cmd, size_t len, uint8_t resp[kImResponseRoom]) override;

    // One line out (CR LF appended) and one line back (CR LF removed). `shown`
    // characters of the line are traced and the rest held back; < 0 traces it all.
    // False when the device does not answer in time.
    bool command(const std::string& line, std::string* answer, int shown = -1);

private:
    bool open_port();
    // Closes the port after a failed set-up step; false, errno kept.
    bool close_port();
    // Says why a read failed; false.
    bool read_failed(int err);
    void reset_device();
    void synchronise();
    bool write_line(const std::string& line, int shown);
    bool read_line(std::string* out, int timeout_ms, bool secret = false);
    int text_32(const char* word, const uint8_t* in, size_t len, uint8_t out[32]);

    SerialImSettings s_;
    int fd_ = -1;
};

}  // namespace vrell
