#include "sesim/general_applet.h"

#include <utility>

namespace sesim {

GeneralApplet::GeneralApplet(GeneralAppletConfig cfg) : cfg_(std::move(cfg)), pin_{cfg_.pin_tries, false} {}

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
    return pin_.verify(cfg_.pin, cfg_.pin_tries, cmd, 0);
}

}  // namespace sesim
