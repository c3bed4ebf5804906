/*
 * Answers the commands of a module that keeps one PSK and a set of P-256 keys behind a PIN. The
 * constructor derives the PSK schedule and loads or generates the keys once, and the handlers only
 * read them. process checks class and instruction, then lets the key commands through only while
 * pin_ is marked verified, a mark that reset() takes away. Each handler checks its parameters
 * before it uses a key, so a bad request ends in a status word without data.
 */
#include "sesim/im_applet.h"

namespace sesim {

namespace {

constexpr uint16_t kSwKeyNotFound = 0x6A88;
constexpr uint8_t kInsSign = 0x80;
constexpr uint8_t kInsGetKey = 0x84;
constexpr uint8_t kInsPsk = 0x85;
constexpr uint8_t kInsEcdh = 0x8A;
constexpr uint8_t kP2Label = 0x0B;
constexpr uint8_t kP2Binder = 0x0C;
constexpr uint8_t kP2Derive = 0x0E;
constexpr size_t kPointLen = 65;

Reply data_reply(Bytes data) {
    Reply r;
    r.data = std::move(data);
    return r;
}

}  // namespace

// pin_ reads cfg_ and not the moved-from cfg; this works because cfg_ is declared before pin_ in
// the class and so is initialised first.
ImApplet::ImApplet(ImAppletConfig cfg) : cfg_(std::move(cfg)), pin_{cfg_.pin_tries, false} {
    // A PSK of any other length leaves schedule_ unfilled, so psk_operation repeats this length
    // test before it reads the schedule.
    if (cfg_.psk.size() == 32) schedule_ = psk_schedule(cfg_.psk);
    // emplace leaves an existing entry alone, so a configured scalar for 0 or 255 is kept; an
    // absent one becomes an empty entry, which the loop below takes as a request to generate.
    for (uint8_t index : {uint8_t{0}, uint8_t{255}}) cfg_.keys.emplace(index, Bytes{});
    for (const auto& k : cfg_.keys) {
        auto key = std::make_unique<DeviceKey>("prime256v1");
        if (!(k.second.empty() ? key->generate() : key->load(k.second))) {
            // A key that fails is left out of keys_, so commands naming it answer 6A88 while the
            // other keys still work.
            ready_ = false;
            continue;
        }
        keys_[k.first] = std::move(key);
    }
}

Bytes ImApplet::public_point(uint8_t index) const {
    const DeviceKey* k = key(index);
    return k ? k->public_point() : Bytes{};
}

const DeviceKey* ImApplet::key(uint8_t index) const {
    auto it = keys_.find(index);
    return it == keys_.end() ? nullptr : it->second.get();
}

Reply ImApplet::process(const Apdu& cmd) {
    if (cmd.cla != 0x00) return Reply::status(SW_CLA_NOT_SUPPORTED);
    // VERIFY has to come before the PIN check, or the PIN could not be presented at all.
    if (cmd.ins == INS_VERIFY) return verify(cmd);
    if (cmd.ins != kInsPsk && cmd.ins != kInsEcdh && cmd.ins != kInsGetKey && cmd.ins != kInsSign)
        return Reply::status(SW_INS_NOT_SUPPORTED);
    if (!pin_.verified) return Reply::status(SW_SECURITY_NOT_SATISFIED);
    switch (cmd.ins) {
        case kInsPsk:
            return psk_operation(cmd);
        case kInsEcdh:
            return ecdh(cmd);
        case kInsGetKey:
            return get_key(cmd);
        default:
            return sign(cmd);
    }
}

// P2 00 takes a 4-character PIN and P2 01 an 8-character one; any other length is a
// malformed command, not a wrong PIN, and costs no try.
Reply ImApplet::verify(const Apdu& cmd) {
    if (cmd.p1 != 0x00 || cmd.p2 > 0x01) return Reply::status(SW_WRONG_P1P2);
    return pin_.verify(cfg_.pin, cfg_.pin_tries, cmd, cmd.p2 == 0x00 ? 4u : 8u);
}

// Binder and derivation take their input length from Lc (a self-test sends one byte).
// The label command hands out a value bound to the PSK that a host can compare
// between two modules provisioned alike: P1 00 under the binder key, 01 under the
// early secret.
Reply ImApplet::psk_operation(const Apdu& cmd) {
    if (cfg_.psk.size() != 32) return Reply::status(SW_CONDITIONS_NOT_SATISFIED);
    Bytes in(cmd.data, cmd.data + cmd.lc);
    switch (cmd.p2) {
        case kP2Binder:
            // The break leads to the wrong-P1P2 answer at the end, so an empty input is reported
            // as a parameter error and not as a length error.
            if (cmd.p1 != 0x00 || in.empty()) break;
            return data_reply(hmac_sha256(schedule_.binder_finished_key, in));
        case kP2Derive:
            if (cmd.p1 != 0x00 || in.empty()) break;
            // The input takes the place of the ECDH shared secret in the TLS 1.3 key schedule, so
            // a host can pass on what the ECDH command returned.
            return data_reply(handshake_secret(schedule_.early_derived, in));
        case kP2Label:
            if (cmd.p1 > 0x01) break;
            if (in.size() != 3) return Reply::status(SW_WRONG_LENGTH);
            return data_reply(hkdf_expand_label(cmd.p1 == 0 ? schedule_.binder_finished_key : schedule_.early_derived,
                                                "im label", in, 32));
        default:
            break;
    }
    return Reply::status(SW_WRONG_P1P2);
}

Reply ImApplet::ecdh(const Apdu& cmd) {
    if (cmd.p1 != 0x01) return Reply::status(SW_WRONG_P1P2);
    const DeviceKey* k = key(cmd.p2);
    if (!k) return Reply::status(kSwKeyNotFound);
    if (cmd.lc != kPointLen) return Reply::status(SW_WRONG_LENGTH);
    Bytes shared = k->ecdh_with_point(Bytes(cmd.data, cmd.data + cmd.lc));
    // A P-256 shared secret is a 32-byte x coordinate; any other size counts as a failed agreement
    // and is blamed on the point sent.
    if (shared.size() != 32) return Reply::status(SW_WRONG_DATA);
    return data_reply(std::move(shared));
}

// Two header bytes (a tag and the point's length) in front of the point.
Reply ImApplet::get_key(const Apdu& cmd) {
    if (cmd.p1 != 0x06) return Reply::status(SW_WRONG_P1P2);
    const DeviceKey* k = key(cmd.p2);
    if (!k) return Reply::status(kSwKeyNotFound);
    Bytes out = {0x86, static_cast<uint8_t>(kPointLen)};
    out.insert(out.end(), k->public_point().begin(), k->public_point().end());
    return data_reply(std::move(out));
}

Reply ImApplet::sign(const Apdu& cmd) {
    if (cmd.p1 != 0x00) return Reply::status(SW_WRONG_P1P2);
    const DeviceKey* k = key(cmd.p2);
    if (!k) return Reply::status(kSwKeyNotFound);
    // The host sends a finished 32-byte digest; no message is hashed here.
    if (cmd.lc != 32) return Reply::status(SW_WRONG_LENGTH);
    Bytes sig = k->sign_digest(Bytes(cmd.data, cmd.data + cmd.lc));
    if (sig.empty()) return Reply::status(SW_CONDITIONS_NOT_SATISFIED);
    // One length byte is enough for a P-256 signature, whether raw (64 bytes) or DER (at most 72).
    Bytes out = {0x9E, static_cast<uint8_t>(sig.size())};
    out.insert(out.end(), sig.begin(), sig.end());
    return data_reply(std::move(out));
}

}  // namespace sesim
