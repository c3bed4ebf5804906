// The simulated secure element: power state, ATR, applet selection and response
// delivery (61xx chaining, 6Cxx wrong length). Transports call it from their own
// threads; every public call takes the engine's lock.
#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "sesim/applet.h"
#include "sesim/bytes.h"
#include "sesim/general_applet.h"
#include "sesim/im_applet.h"
#include "sesim/tls_applet.h"

namespace sesim {

struct CardConfig {
    Bytes atr;  // complete, TCK included
    // General applets; the one with an empty AID is selected at power-on.
    std::vector<GeneralAppletConfig> applets;
    // The TLS server application, when enabled.
    TlsAppletConfig tls;
    // Identity-module applications.
    std::vector<ImAppletConfig> ims;
    // 1-based number of the APDU exchange that the transport fails; 0 for none.
    int fail_exchange = 0;
    // Logical channels 0 to logical_channels - 1; with 1 the class byte names none.
    int logical_channels = 1;
    // SELECT by name also takes an applet whose AID begins with the given bytes.
    bool partial_select = false;
};

constexpr int kMaxLogicalChannels = 20;

class Engine {
public:
    explicit Engine(const CardConfig& cfg);

    // Applets added later join the SELECT table; an applet with an empty AID becomes
    // the default only when there is none yet.
    void add_applet(std::unique_ptr<Applet> applet);

    Bytes atr() const;
    // Power-on and warm reset alike: every applet forgets its session, the default
    // applet is selected and pending response data is dropped. Returns the ATR.
    Bytes power_on();
    void power_off();
    bool powered() const;

    // Makes the next exchange fail at the transport, as a card that stops answering.
    void fail_next_exchange();

    // False when the transport must fail this exchange: card off, failure armed, or
    // an applet refusing the command. Otherwise `resp` holds data and status word.
    bool transmit(const Bytes& cmd, Bytes* resp);
    // The same, with an empty result for a failed exchange.
    Bytes transmit(const Bytes& cmd);

private:
    bool transmit_locked(const Bytes& cmd, Bytes* resp);
    Reply select_by_name(const Apdu& cmd, int channel);
    Reply manage_channel(const Apdu& cmd, int channel);
    Reply get_response(const Apdu& cmd);
    bool deliver(const Reply& reply, const Apdu& cmd, Bytes* resp);
    void serve_pending(size_t room, Bytes* resp);
    void drop_pending();

    mutable std::mutex mu_;
    Bytes atr_;
    std::vector<std::unique_ptr<Applet>> applets_;
    Applet* default_applet_ = nullptr;
    const int logical_channels_;
    const bool partial_select_;
    // Per logical channel: whether it is open, and its selected applet.
    bool open_[kMaxLogicalChannels] = {};
    Applet* selected_[kMaxLogicalChannels] = {};
    bool powered_ = false;
    bool fail_next_ = false;
    int fail_exchange_ = 0;
    int exchanges_ = 0;

    // Response data still to be fetched with GET RESPONSE.
    Bytes pending_;
    size_t pending_at_ = 0;
    size_t pending_chunk_ = 0;
    uint16_t pending_sw_ = SW_OK;
    uint8_t pending_more_ = 0x61;
};

}  // namespace sesim
