/*
 * Runs a simulated card: it takes each command APDU, picks the logical channel and applet it is
 * meant for, and turns the applet's reply into response bytes. Public methods take the one mutex
 * and private helpers expect it held, so a helper that called a public method would deadlock. The
 * constructor leaves the card off, and exchanges fail until power_on opens channel 0. A chained
 * reply is parked in the pending fields, which GET RESPONSE drains piece by piece and which other
 * commands discard.
 */
#include "sesim/engine.h"

#include <algorithm>

#include "sesim/tls_applet.h"

namespace sesim {

namespace {

constexpr uint8_t kWrongLength = 0x6C;
constexpr uint16_t kChannelNotSupported = 0x6881;
constexpr uint16_t kFunctionNotSupported = 0x6A81;
constexpr uint8_t kManageChannel = 0x70;

// The logical channel a class byte names, as ISO 7816-4 codes the interindustry classes
// and GlobalPlatform the proprietary ones.
int class_channel(uint8_t cla) {
    // FF carries no channel; without this test it would decode as 4 + 15 = 19.
    if (cla == 0xFF) return 0;
    // With bit 40 set the low four bits count from channel 4, so 41 names channel 5; otherwise the
    // low two bits name 0 to 3, so 83 names 3. The highest result, 19, still indexes the
    // per-channel arrays.
    return (cla & 0x40) ? 4 + (cla & 0x0F) : cla & 0x03;
}

// The class byte of the same command on the basic channel: applets answer commands
// whatever channel they come on.
uint8_t basic_class(uint8_t cla) {
    if (cla == 0xFF) return cla;
    if ((cla & 0x40) == 0) return static_cast<uint8_t>(cla & 0xFC);
    // Bit 20 moves to where the basic class keeps it, 08 for interindustry and 04 for proprietary,
    // while the chaining bit 10 stays put: 61 becomes 08 and E2 becomes 84.
    const uint8_t chaining = cla & 0x10;
    if ((cla & 0x80) == 0) return static_cast<uint8_t>(chaining | ((cla & 0x20) ? 0x08 : 0x00));
    return static_cast<uint8_t>(0x80 | chaining | ((cla & 0x20) ? 0x04 : 0x00));
}

}  // namespace

Engine::Engine(const CardConfig& cfg)
    : atr_(cfg.atr),
      logical_channels_(std::min(std::max(cfg.logical_channels, 1), kMaxLogicalChannels)),
      partial_select_(cfg.partial_select),
      fail_exchange_(cfg.fail_exchange) {
    for (const GeneralAppletConfig& a : cfg.applets) add_applet(std::make_unique<GeneralApplet>(a));
    if (cfg.tls.enabled) add_applet(std::make_unique<TlsApplet>(cfg.tls));
    for (const ImAppletConfig& im : cfg.ims) add_applet(std::make_unique<ImApplet>(im));
}

void Engine::add_applet(std::unique_ptr<Applet> applet) {
    std::lock_guard<std::mutex> lock(mu_);
    // The raw pointer must be taken before the move below. It stays valid as the vector grows,
    // because only the unique_ptrs move, not the applets they own.
    if (applet->aid().empty() && !default_applet_) default_applet_ = applet.get();
    applets_.push_back(std::move(applet));
}

Bytes Engine::atr() const {
    std::lock_guard<std::mutex> lock(mu_);
    return atr_;
}

Bytes Engine::power_on() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& a : applets_) a->reset();
    for (int c = 0; c < kMaxLogicalChannels; ++c) {
        open_[c] = c == 0;
        selected_[c] = nullptr;
    }
    selected_[0] = default_applet_;
    drop_pending();
    powered_ = true;
    return atr_;
}

void Engine::power_off() {
    std::lock_guard<std::mutex> lock(mu_);
    // Channels and selections keep their values here; power_on rebuilds them, and until then
    // transmit fails every exchange.
    powered_ = false;
    drop_pending();
}

bool Engine::powered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return powered_;
}

void Engine::fail_next_exchange() {
    std::lock_guard<std::mutex> lock(mu_);
    fail_next_ = true;
}

Bytes Engine::transmit(const Bytes& cmd) {
    Bytes resp;
    if (!transmit(cmd, &resp)) resp.clear();
    return resp;
}

bool Engine::transmit(const Bytes& cmd, Bytes* resp) {
    std::lock_guard<std::mutex> lock(mu_);
    resp->clear();
    // Counted before any check, so exchanges with the card off also use up numbers, and a
    // fail_exchange_ of 0 does not match the first one. Power-on does not restart the count.
    ++exchanges_;
    if (!powered_) return false;
    if (fail_next_ || exchanges_ == fail_exchange_) {
        fail_next_ = false;
        return false;
    }
    return transmit_locked(cmd, resp);
}

bool Engine::transmit_locked(const Bytes& cmd, Bytes* resp) {
    Apdu apdu;
    if (!parse_apdu(cmd.data(), cmd.size(), &apdu)) {
        drop_pending();
        append_sw(resp, SW_WRONG_LENGTH);
        return true;
    }
    // This has to come before drop_pending below, which would throw away the very bytes being
    // fetched.
    if (apdu.ins == INS_GET_RESPONSE && apdu.cla == 0x00) {
        return deliver(get_response(apdu), apdu, resp);
    }
    drop_pending();
    const int channel = logical_channels_ > 1 ? class_channel(apdu.cla) : 0;
    if (channel >= logical_channels_ || !open_[channel]) {
        append_sw(resp, kChannelNotSupported);
        return true;
    }
    // With one channel just the classes 00 to 03 count as interindustry; with several, any class
    // whose top bit is clear does, since channel bits may fill the rest.
    const bool interindustry = logical_channels_ > 1 ? (apdu.cla & 0x80) == 0 : (apdu.cla & 0xFC) == 0x00;
    if (interindustry && apdu.ins == kManageChannel && logical_channels_ > 1)
        return deliver(manage_channel(apdu, channel), apdu, resp);
    if (interindustry && apdu.ins == INS_SELECT && apdu.p1 == 0x04)
        return deliver(select_by_name(apdu, channel), apdu, resp);
    // Happens when the card was powered on without a default applet and nothing has been selected
    // since.
    if (!selected_[channel]) return deliver(Reply::status(SW_CONDITIONS_NOT_SATISFIED), apdu, resp);
    if (logical_channels_ == 1) return deliver(selected_[0]->process(apdu), apdu, resp);
    // Applets see the command as it would come on the basic channel.
    Bytes basic = cmd;
    basic[0] = basic_class(apdu.cla);
    Apdu as_basic;
    parse_apdu(basic.data(), basic.size(), &as_basic);
    return deliver(selected_[channel]->process(as_basic), as_basic, resp);
}

// A failed SELECT keeps the current applet, so a probe for an absent AID does not
// disturb the session under way. With partial selection the first applet whose AID
// begins with the given bytes answers, or with P2 02 the next one after the applet
// selected on the channel.
Reply Engine::select_by_name(const Apdu& cmd, int channel) {
    Applet* found = nullptr;
    if (cmd.lc == 0) {
        found = default_applet_;
    } else {
        const bool next = partial_select_ && (cmd.p2 & 0x03) == 0x02;
        // For "next", matches are passed over up to and including the current applet. If A, B and
        // C match and B is selected, C answers; if C is selected, or the current applet does not
        // match, nothing is found.
        bool past_current = !next;
        for (auto& a : applets_) {
            const Bytes& aid = a->aid();
            const bool exact = aid.size() == cmd.lc;
            const bool begins = partial_select_ && aid.size() > cmd.lc;
            // The length tests come first so that the comparison cannot run past the end of a
            // shorter AID. Applets with an empty AID are skipped, so an empty SELECT reaches just
            // the default one.
            if (aid.empty() || !(exact || begins) || !std::equal(cmd.data, cmd.data + cmd.lc, aid.begin())) continue;
            if (!past_current) {
                past_current = a.get() == selected_[channel];
                continue;
            }
            found = a.get();
            break;
        }
    }
    if (!found) return Reply::status(SW_FILE_NOT_FOUND);
    selected_[channel] = found;
    return found->select(cmd);
}

// MANAGE CHANNEL: P1 00 opens channel P2 (or the first closed one, named in the
// answer, for P2 00) on the applet selected where the command came from, the default
// applet when it came on the basic channel; P1 80 closes channel P2 (or its own).
Reply Engine::manage_channel(const Apdu& cmd, int channel) {
    if (cmd.p1 == 0x00) {
        int opened = cmd.p2;
        if (opened == 0)
            for (int c = 1; c < logical_channels_ && opened == 0; ++c)
                if (!open_[c]) opened = c;
        // If every channel is taken, `opened` is still 0 and the request is refused here, as is a
        // P2 that is out of range or already open.
        if (opened == 0 || opened >= logical_channels_ || open_[opened]) return Reply::status(kFunctionNotSupported);
        open_[opened] = true;
        selected_[opened] = channel == 0 ? default_applet_ : selected_[channel];
        Reply r;
        if (cmd.p2 == 0) r.data.push_back(static_cast<uint8_t>(opened));
        return r;
    }
    if (cmd.p1 == 0x80) {
        const int closed = cmd.p2 != 0 ? cmd.p2 : channel;
        // Channel 0 cannot be closed: P2 00 sent on the basic channel yields 0 and is refused.
        if (closed == 0 || closed >= logical_channels_ || !open_[closed]) return Reply::status(kFunctionNotSupported);
        open_[closed] = false;
        selected_[closed] = nullptr;
        return Reply::status(SW_OK);
    }
    return Reply::status(SW_WRONG_P1P2);
}

Reply Engine::get_response(const Apdu& cmd) {
    Reply r;
    if (pending_at_ >= pending_.size()) {
        r.sw = SW_CONDITIONS_NOT_SATISFIED;
        return r;
    }
    // serve_pending writes the status word itself, so deliver must not append another.
    r.delivery = Delivery::verbatim;
    serve_pending(cmd.has_le ? cmd.le : 256, &r.data);
    return r;
}

// Serves up to `room` pending bytes and the status word that says what is left.
void Engine::serve_pending(size_t room, Bytes* resp) {
    size_t n = std::min(room, pending_.size() - pending_at_);
    // A chunk of 0 sets no limit of its own.
    if (pending_chunk_) n = std::min(n, pending_chunk_);
    resp->insert(resp->end(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_),
                 pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_ + n));
    pending_at_ += n;
    size_t left = pending_.size() - pending_at_;
    if (left == 0) {
        append_sw(resp, pending_sw_);
        drop_pending();
        return;
    }
    resp->push_back(pending_more_);
    // 256 or more bytes left are written as 00, because 256 does not fit the byte. With 600
    // pending and 256 served at a time, the first answer ends in 00 (344 left) and the second in
    // 58 (88 left).
    resp->push_back(static_cast<uint8_t>(std::min<size_t>(left, 256)));
}

void Engine::drop_pending() {
    pending_.clear();
    pending_at_ = 0;
}

bool Engine::deliver(const Reply& reply, const Apdu& cmd, Bytes* resp) {
    switch (reply.delivery) {
        case Delivery::refuse:
            return false;
        case Delivery::verbatim:
            *resp = reply.data;
            return true;
        case Delivery::exact_le:
            // Applies to bare five-byte commands. Twenty bytes asked for with Le 10 give 6C 14 and
            // no data; nothing is kept, so the repeated command goes to the applet again.
            if (cmd.raw_len == 5 && reply.data.size() <= 256 && cmd.le != reply.data.size()) {
                resp->push_back(kWrongLength);
                resp->push_back(static_cast<uint8_t>(reply.data.size()));
                return true;
            }
            break;
        case Delivery::chained:
            pending_ = reply.data;
            pending_at_ = 0;
            pending_chunk_ = std::min<size_t>(reply.chunk, 256);
            pending_sw_ = reply.sw;
            pending_more_ = reply.more_sw1;
            // With no data there is nothing to fetch, so the final status word goes out at once.
            if (pending_.empty()) break;
            // A chunk of 0 announces the length alone and leaves all data to GET RESPONSE.
            // Otherwise the first piece goes out now: 300 bytes in chunks of 100 send 100 bytes,
            // then `more_sw1` and C8 for the 200 left.
            if (reply.chunk == 0) {
                resp->push_back(pending_more_);
                resp->push_back(static_cast<uint8_t>(std::min<size_t>(pending_.size(), 256)));
            } else {
                serve_pending(pending_chunk_, resp);
            }
            return true;
        case Delivery::whole:
            break;
    }
    *resp = reply.data;
    append_sw(resp, reply.sw);
    return true;
}

}  // namespace sesim
