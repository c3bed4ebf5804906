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
    if (cfg_.silent || fault_file_present(cfg_.fault_file)) return false;
    if (std::find(cfg_.error_lines.begin(), cfg_.error_lines.end(), line) != cfg_.error_lines.end()) {
        *reply = kError;
        return true;
    }
    if (line.compare(0, 2, "A ") == 0) return apdu(line.substr(2), reply);
    if (cfg_.im_text && im_command(line, reply)) return true;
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
    if (line == "atr") {
        // The card's answer-to-reset, for hosts that show it; only a powered card has one.
        *reply = engine_.powered() ? to_hex(engine_.atr()) : kError;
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

bool SerialDevice::im_apdu(const Bytes& cmd, Bytes* data) {
    Bytes resp;
    if (!engine_.transmit(cmd, &resp) || resp.size() < 2 || resp[resp.size() - 2] != 0x90 || resp.back() != 0x00)
        return false;
    data->assign(resp.begin(), resp.end() - 2);
    return true;
}

// The text commands of an identity-module device: "user" selects the module and
// verifies the PIN (the configured one for an anonymous "user" of a syn device);
// "binder" and "derive" take 32 bytes in hexadecimal and answer 32. False: not such
// a command.
bool SerialDevice::im_command(const std::string& line, std::string* reply) {
    if (cfg_.im_syn && line == "syn") {
        *reply = "ERROR syn";
        return true;
    }
    bool anonymous = line == "user";
    if (anonymous || line.compare(0, 5, "user ") == 0) {
        Bytes pin = anonymous ? cfg_.im_pin : Bytes(line.begin() + 5, line.end());
        Bytes select = {0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(cfg_.im_aid.size())};
        select.insert(select.end(), cfg_.im_aid.begin(), cfg_.im_aid.end());
        Bytes verify = {0x00, 0x20, 0x00, static_cast<uint8_t>(pin.size() == 8 ? 0x01 : 0x00),
                        static_cast<uint8_t>(pin.size())};
        verify.insert(verify.end(), pin.begin(), pin.end());
        Bytes ignored;
        // "off" powered the module down; each user session starts it afresh.
        engine_.power_on();
        bool ok = (!anonymous || cfg_.im_syn) && (pin.size() == 4 || pin.size() == 8);
        ok = ok && im_apdu(select, &ignored) && im_apdu(verify, &ignored);
        *reply = ok ? kOk : kError;
        return true;
    }
    uint8_t p2 = 0;
    if (line.compare(0, 7, "binder ") == 0) p2 = 0x0C;
    if (line.compare(0, 7, "derive ") == 0) p2 = 0x0E;
    if (p2 == 0) return false;
    Bytes in, out;
    Bytes cmd = {0x00, 0x85, 0x00, p2, 0x20};
    if (!parse_hex(line.substr(7), &in) || in.size() != 32) {
        *reply = kError;
        return true;
    }
    cmd.insert(cmd.end(), in.begin(), in.end());
    *reply = im_apdu(cmd, &out) && out.size() == 32 ? to_hex(out) : kError;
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
