// The general applet: answers that a test steers through its configuration, and
// 90 00 to everything it was not told about.
#pragma once
#include <vector>

#include "sesim/applet.h"

namespace sesim {

// A command that begins with `prefix` (header and data bytes as sent) gets `reply`.
struct Answer {
    Bytes prefix;
    Reply reply;
};

struct GeneralAppletConfig {
    Bytes aid;
    // Searched in order; the first matching prefix answers.
    std::vector<Answer> answers;
    bool has_pin = false;
    Bytes pin;
    int pin_tries = 3;
};

class GeneralApplet : public Applet {
public:
    explicit GeneralApplet(GeneralAppletConfig cfg);

    const Bytes& aid() const override { return cfg_.aid; }
    void reset() override { pin_.verified = false; }
    Reply process(const Apdu& cmd) override;

private:
    Reply verify(const Apdu& cmd);

    GeneralAppletConfig cfg_;
    PinCounter pin_;
};

}  // namespace sesim
