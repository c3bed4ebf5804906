/*
 * Answers a PIN check from the try counter, the verified flag and the data sent; a state query or
 * a wrong length changes nothing.
 */
#include "sesim/applet.h"

#include <openssl/crypto.h>

namespace sesim {

Reply PinCounter::verify(const Bytes& pin, int pin_tries, const Apdu& cmd, size_t required_lc) {
    if (tries_left <= 0) return Reply::status(SW_PIN_BLOCKED);
    if (cmd.lc == 0) {
        if (verified) return Reply::status(SW_OK);
        return Reply::status(static_cast<uint16_t>(0x63C0 | tries_left));
    }
    if (required_lc != 0 && cmd.lc != required_lc) return Reply::status(SW_WRONG_LENGTH);
    if (cmd.lc == pin.size() && CRYPTO_memcmp(pin.data(), cmd.data, cmd.lc) == 0) {
        tries_left = pin_tries;
        verified = true;
        return Reply::status(SW_OK);
    }
    // A mismatch also withdraws an earlier verification. With 3 tries left the answer is 63C2.
    verified = false;
    --tries_left;
    if (tries_left <= 0) return Reply::status(SW_PIN_BLOCKED);
    return Reply::status(static_cast<uint16_t>(0x63C0 | tries_left));
}

}  // namespace sesim
