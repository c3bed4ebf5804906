#include "sesim/serial_device.h"

#include <algorithm>

namespace sesim {

namespace {

const char kOk[] = "OK";
const char kError[] = "ERROR";

}  // namespace

void SerialDevice::port_opened() {
    echoes_ = 0;
    if (cfg_.power_on_open) engine_.power_on();
}

bool SerialDevice::answer(const std::string& line, std::string* reply) {
    if (cfg_.silent) return false;
    if (std::find(cfg_.error_lines.begin(), cfg_.error_lines.end(), line) !=
        cfg_.error_lines.end()) {
        *reply = kError;
        return true;
    }
    if (line.compare(0, 2, "A ") == 0) return apdu(line.substr(2), reply);
    if (line.empty()) {
        *reply = cfg_.empty_reply;
        return true;
    }
    if (line == "echo") {
        // Earlier echoes go unanswered, like a device still starting up.
        if (++echoes_ < cfg_.echo_ok_at) return false;
        *reply = kOk;
        return true;
    }
    if (line == "on" || line == "on2") {
        engine_.power_on();
    } else if (line == "off") {
        engine_.power_off();
    }
    // "debug", "nodebug" and start-up script lines are accepted as they come.
    *reply = kOk;
    return true;
}

bool SerialDevice::apdu(const std::string& hex, std::string* reply) {
    Bytes cmd, resp;
    if (!parse_hex(hex, &cmd) || cmd.empty() || !engine_.transmit(cmd, &resp)) {
        *reply = kError;
        return true;
    }
    *reply = to_hex(resp);
    return true;
}

}  // namespace sesim
