#include "sesim/engine.h"

#include <algorithm>

#include "sesim/tls_applet.h"

namespace sesim {

namespace {

constexpr uint8_t kWrongLength = 0x6C;

}  // namespace

Engine::Engine(const CardConfig& cfg) : atr_(cfg.atr), fail_exchange_(cfg.fail_exchange) {
    for (const GeneralAppletConfig& a : cfg.applets)
        add_applet(std::make_unique<GeneralApplet>(a));
    if (cfg.tls.enabled) add_applet(std::make_unique<TlsApplet>(cfg.tls));
    for (const ImAppletConfig& im : cfg.ims) add_applet(std::make_unique<ImApplet>(im));
}

void Engine::add_applet(std::unique_ptr<Applet> applet) {
    std::lock_guard<std::mutex> lock(mu_);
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
    selected_ = default_applet_;
    drop_pending();
    powered_ = true;
    return atr_;
}

void Engine::power_off() {
    std::lock_guard<std::mutex> lock(mu_);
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
    if (apdu.ins == INS_GET_RESPONSE && apdu.cla == 0x00) {
        return deliver(get_response(apdu), apdu, resp);
    }
    drop_pending();
    Reply reply;
    if (apdu.ins == INS_SELECT && apdu.p1 == 0x04 && (apdu.cla & 0xFC) == 0x00) {
        reply = select_by_name(apdu);
    } else if (selected_) {
        reply = selected_->process(apdu);
    } else {
        reply = Reply::status(SW_CONDITIONS_NOT_SATISFIED);
    }
    return deliver(reply, apdu, resp);
}

// A failed SELECT keeps the current applet, so a probe for an absent AID does not
// disturb the session under way.
Reply Engine::select_by_name(const Apdu& cmd) {
    Applet* found = nullptr;
    if (cmd.lc == 0) {
        found = default_applet_;
    } else {
        for (auto& a : applets_) {
            const Bytes& aid = a->aid();
            if (!aid.empty() && aid.size() == cmd.lc &&
                std::equal(aid.begin(), aid.end(), cmd.data)) {
                found = a.get();
                break;
            }
        }
    }
    if (!found) return Reply::status(SW_FILE_NOT_FOUND);
    selected_ = found;
    return found->select(cmd);
}

Reply Engine::get_response(const Apdu& cmd) {
    Reply r;
    if (pending_at_ >= pending_.size()) {
        r.sw = SW_CONDITIONS_NOT_SATISFIED;
        return r;
    }
    r.delivery = Delivery::verbatim;
    serve_pending(cmd.has_le ? cmd.le : 256, &r.data);
    return r;
}

// Serves up to `room` pending bytes and the status word that says what is left.
void Engine::serve_pending(size_t room, Bytes* resp) {
    size_t n = std::min(room, pending_.size() - pending_at_);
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
        if (pending_.empty()) break;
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
