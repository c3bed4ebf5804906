// An application inside the simulated secure element, chosen by its AID. The engine
// owns the applets, routes SELECT by name and GET RESPONSE itself and hands every
// other command to the selected applet.
#pragma once
#include <cstddef>
#include <cstdint>

#include "sesim/apdu.h"
#include "sesim/bytes.h"

namespace sesim {

// How the engine delivers an applet's answer.
enum class Delivery {
    whole,     // data + status word in one response
    chained,   // data served `chunk` bytes at a time, 61xx until the last piece
    exact_le,  // a 5-byte command whose Le differs from the data length gets 6Cxx
    verbatim,  // `data` is the complete response, status word included
    refuse,    // the transport fails this exchange (no response at all)
};

struct Reply {
    Bytes data;
    uint16_t sw = SW_OK;
    Delivery delivery = Delivery::whole;
    // For chained: the most data bytes in any one response (1..256); 0 sends the first
    // response as 61xx alone and lets each GET RESPONSE take up to its Le.
    size_t chunk = 0;
    // For chained: the first status byte that announces more data (61, or 9F for the
    // TLS application's answer records).
    uint8_t more_sw1 = 0x61;

    static Reply status(uint16_t sw) {
        Reply r;
        r.sw = sw;
        return r;
    }
};

// A PIN and its try counter, shared by the applets that verify one.
struct PinCounter {
    int tries_left = 0;
    bool verified = false;

    // A VERIFY whose header the applet accepted: Lc 0 asks for the state; otherwise the
    // data must be `required_lc` bytes (0: any length) and is compared with pin. A match
    // resets the counter, a mismatch spends one try.
    Reply verify(const Bytes& pin, int pin_tries, const Apdu& cmd, size_t required_lc);
};

class Applet {
public:
    virtual ~Applet() = default;
    // The AID that SELECT by name matches exactly; empty for the default applet.
    virtual const Bytes& aid() const = 0;
    // Power-on or reset: forget session state such as a verified PIN.
    virtual void reset() {}
    virtual Reply select(const Apdu&) { return Reply::status(SW_OK); }
    virtual Reply process(const Apdu& cmd) = 0;
};

}  // namespace sesim
