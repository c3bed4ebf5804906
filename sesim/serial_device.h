// The device end of the serial line protocol: one reply line for each host line.
// Transport-free, so the pty port and tests feed it lines directly.
#pragma once
#include <string>

#include "sesim/config.h"
#include "sesim/engine.h"

namespace sesim {

class SerialDevice {
public:
    SerialDevice(Engine& engine, SerialConfig cfg) : engine_(engine), cfg_(std::move(cfg)) {}

    // A host opened the port: the handshake counters start again.
    void port_opened();

    // `line` comes without its CR LF. False: the device stays silent. Otherwise
    // `reply` is the reply line without CR LF.
    bool answer(const std::string& line, std::string* reply);

    const SerialConfig& config() const { return cfg_; }

private:
    bool apdu(const std::string& hex, std::string* reply);
    bool im_command(const std::string& line, std::string* reply);
    // Sends one APDU; the response data when it ends in 90 00.
    bool im_apdu(const Bytes& cmd, Bytes* data);

    Engine& engine_;
    SerialConfig cfg_;
    int echoes_ = 0;
};

}  // namespace sesim
