#include "sesim/general_applet.h"

#include <algorithm>

namespace sesim {

GeneralApplet::GeneralApplet(GeneralAppletConfig cfg)
    : cfg_(std::move(cfg)), tries_left_(cfg_.pin_tries) {}

Reply GeneralApplet::process(const Apdu& cmd) {
    Bytes raw(cmd.raw, cmd.raw + cmd.raw_len);
    for (const Answer& a : cfg_.answers) {
        if (starts_with(raw, a.prefix)) return a.reply;
    }
    if (cfg_.has_pin && cmd.ins == INS_VERIFY) return verify(cmd);
    return Reply::status(SW_OK);
}

// The try counter survives power cycles like a card's; only the verified state is
// per session.
Reply GeneralApplet::verify(const Apdu& cmd) {
    if (cmd.p1 != 0x00) return Reply::status(SW_WRONG_P1P2);
    if (tries_left_ <= 0) return Reply::status(SW_PIN_BLOCKED);
    if (cmd.lc == 0) {
        if (verified_) return Reply::status(SW_OK);
        return Reply::status(static_cast<uint16_t>(0x63C0 | tries_left_));
    }
    if (cmd.lc == cfg_.pin.size() && std::equal(cfg_.pin.begin(), cfg_.pin.end(), cmd.data)) {
        tries_left_ = cfg_.pin_tries;
        verified_ = true;
        return Reply::status(SW_OK);
    }
    verified_ = false;
    --tries_left_;
    if (tries_left_ <= 0) return Reply::status(SW_PIN_BLOCKED);
    return Reply::status(static_cast<uint16_t>(0x63C0 | tries_left_));
}

}  // namespace sesim
