#include "core/reader.h"

#include <PCSC/winscard.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/hex.h"
#include "common/peer_text.h"
#include "core/apdu_mask.h"
#include "core/atr.h"
#include "core/backend.h"
#include "core/console.h"
#include "core/pcsc_seam.h"
#include "core/sen_file.h"
#include "core/server_state.h"
#include "core/start_steps.h"
#include "platform/clock.h"

namespace brix {

namespace {

// Called when the slot changes hands or its card loses its state, so that no record made under one
// session or power cycle judges the commands of the next.
void clear_selection(Slot& s) {
    s.selections.clear();
}

bool verbose(const ServerState& st) {
    return st.settings.reader_verbose != 0;
}

void trace_atr(ServerState& st, const Slot& s) {
    if (!verbose(st)) return;
    std::string line = "ATR:";
    if (s.atr_len > 0) hex_append_spaced(&line, s.atr, static_cast<size_t>(s.atr_len));
    console_print(s.channel, "%s\n", line.c_str());
}

// "Tx(sid): " or "Rx(sid): " and the bytes, sixteen to a line; bytes from `shown` on
// are "**".
std::string trace_bytes(const char* head, int sid, const uint8_t* data, size_t len, size_t shown) {
    char b[32];
    std::snprintf(b, sizeof b, "%s(%d): ", head, sid);
    std::string line = b;
    for (size_t i = 0; i < len; ++i) {
        // The break comes before bytes 16, 32 and so on, so a length that is a multiple of 16
        // leaves no empty last line.
        if (i > 0 && i % 16 == 0) line += "\n         ";
        if (i < shown) {
            std::snprintf(b, sizeof b, "%2.2X ", data[i]);
            line += b;
        } else {
            line += "** ";
        }
    }
    return line;
}

// The console and the window keep what they show: a PIN is never among it.
void trace_tx(ServerState& st, const Slot& s, int sid, const uint8_t* cmd, size_t len) {
    if (verbose(st))
        console_print(s.channel, "%s\n", trace_bytes("Tx", sid, cmd, len, apdu_shown_length(cmd, len)).c_str());
}

void trace_rx(ServerState& st, const Slot& s, int sid, const uint8_t* rsp, size_t len, int ms) {
    if (verbose(st)) console_print(s.channel, "%s(%d ms)\n", trace_bytes("Rx", sid, rsp, len, len).c_str(), ms);
}

// Drops whatever connection the slot holds and frees it.
void power_down(ServerState& st, Slot& s) {
    if (s.handle != 0) backend_disconnect(st, s, SCARD_UNPOWER_CARD);
    s.powered = 0;
    s.handle = 0;
    s.owner = -1;
    clear_selection(s);
}

PowerOnResult power_on_locked(ServerState& st, int reader, Slot& s, int sid) {
    if (s.owner != -1 && s.owner != sid) return PowerOnResult::kInUse;
    if (s.owner == -1) {
        s.owner = sid;
        clear_selection(s);
    }
    if (s.powered) return PowerOnResult::kAlreadyPowered;
    bool pcsc = !st.slot_table.is_grid(reader) && !st.slot_table.is_i2c(reader);
    // A claimed slot still holds the connection of its failed exchange.
    if (s.handle != 0) {
        backend_disconnect(st, s, SCARD_UNPOWER_CARD);
        s.handle = 0;
    }
    // Why the power-on failed, for the slot's console: the client only hears -908.
    const char* why = nullptr;
    if (pcsc && !pcsc_context_for_power_on(st.build, s)) why = "no PC/SC context (is pcscd running?)";
    if (!why && backend_connect(st, s, SCARD_SHARE_EXCLUSIVE) != BackendResult::kDone)
        why = "the reader refused the connection (no card, a mute card, or the reader is gone)";
    if (!why && verbose(st))
        console_print(s.channel, "Reader(%d) %s is powerup (sid=%d)...\n", reader, s.reader_name, sid);
    if (!why && backend_status(st, s) != BackendResult::kDone) why = "the reader's status could not be read";
    if (!why && s.card_state == 1) why = "no card in the reader";
    if (!why) {
        trace_atr(st, s);
        clear_selection(s);
        s.powered = 1;
        SlotCounters::bump(s.counters.power_ons);
        s.counters.power_on_failed.store(false, std::memory_order_relaxed);
        s.counters.power_on_time.store(static_cast<int64_t>(std::time(nullptr)), std::memory_order_relaxed);
        return PowerOnResult::kPoweredOn;
    }
    console_print(s.channel, "Reader(%d) %s: power-on failed (sid=%d): %s\n", reader, s.reader_name, sid, why);
    SlotCounters::bump(s.counters.power_on_failures);
    s.counters.power_on_failed.store(true, std::memory_order_relaxed);
    if (s.handle != 0) backend_disconnect(st, s, SCARD_UNPOWER_CARD);
    s.handle = 0;
    if (!pcsc) s.context = 0;
    s.powered = 0;
    s.owner = -1;
    return PowerOnResult::kFailed;
}

// kDone only for an answer that carries a status word.
BackendResult transmit_once(ServerState& st, Slot& s, int sid, const uint8_t* cmd, size_t len, uint8_t* rsp,
                            size_t* rsp_len) {
    // Timed only for the trace that shows it.
    const bool timed = verbose(st);
    int start = timed ? hour_clock_ms() : 0;
    BackendResult rc = backend_transmit(st, s, cmd, len, rsp, rsp_len);
    int ms = timed ? hour_clock_elapsed(start, hour_clock_ms()) : 0;
    SlotCounters::bump(s.counters.apdus);
    // An answer without a status word is no answer: a reader whose card went in the
    // middle of the exchange can report success with nothing received. The slot is then
    // no longer powered, so that the next power-on connects again.
    if (rc == BackendResult::kDone && *rsp_len < 2) rc = BackendResult::kFailed;
    if (rc != BackendResult::kDone) {
        SlotCounters::bump(s.counters.apdu_errors);
        if (verbose(st)) console_print(s.channel, "Rx(%d): ERROR\n", sid);
        s.powered = 0;
        return rc;
    }
    trace_rx(st, s, sid, rsp, *rsp_len, ms);
    return BackendResult::kDone;
}

// Who may use a slot that sid asks for: a free slot (never powered, or powered off by
// another session) is not powered.
template <typename Result>
bool slot_refused(const Slot& s, int sid, Result* refused) {
    if (s.owner != sid) {
        *refused = s.owner == -1 ? Result::kNotPowered : Result::kInUse;
        return true;
    }
    if (!s.powered) {
        *refused = Result::kNotPowered;
        return true;
    }
    return false;
}

}  // namespace

PowerOnResult slot_power_on(ServerState& st, int reader, int sid) {
    if (st.slot_table.usable_count() == 0) return PowerOnResult::kNoSuchSlot;
    Slot* s = st.slot_table.get(reader);
    if (!s) return PowerOnResult::kNoSuchSlot;
    std::lock_guard<std::mutex> guard(st.slot_table.lock(reader));
    return power_on_locked(st, reader, *s, sid);
}

PowerOffResult slot_power_off(ServerState& st, int reader, int sid) {
    if (st.slot_table.usable_count() == 0) return PowerOffResult::kNoSuchSlot;
    Slot* s = st.slot_table.get(reader);
    if (!s) return PowerOffResult::kNoSuchSlot;
    std::lock_guard<std::mutex> guard(st.slot_table.lock(reader));
    power_down(st, *s);
    if (verbose(st)) console_print(s->channel, "Reader(%d) %s is powerdown(sid=%d)...\n", reader, s->reader_name, sid);
    return PowerOffResult::kPoweredOff;
}

ResetResult slot_reset(ServerState& st, int reader, int warm, int sid) {
    if (st.slot_table.usable_count() == 0) return ResetResult::kNoSuchSlot;
    Slot* s = st.slot_table.get(reader);
    if (!s) return ResetResult::kNoSuchSlot;
    std::lock_guard<std::mutex> guard(st.slot_table.lock(reader));
    ResetResult refused;
    if (slot_refused(*s, sid, &refused)) return refused;
    s->powered = 0;
    // A reset closes every logical channel and leaves the card on its default
    // application: a record kept across it would judge that application by the rule of
    // the one selected before.
    clear_selection(*s);
    BackendResult rc = warm == 1 ? backend_reconnect(st, *s, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD)
                                 : backend_reconnect(st, *s, s->protocol, SCARD_UNPOWER_CARD);
    if (rc != BackendResult::kDone) return ResetResult::kFailed;
    if (backend_status(st, *s) != BackendResult::kDone || s->card_state == 1) return ResetResult::kFailed;
    s->powered = 1;
    if (verbose(st)) console_print(s->channel, "Reader(%d) %s reset (sid=%d)...\n", reader, s->reader_name, sid);
    return ResetResult::kReset;
}

TransmitResult slot_transmit(ServerState& st, int reader, uint8_t* apdu, size_t apdu_length, uint8_t* response,
                             size_t* response_length, const uint8_t* more_sw1, const uint8_t* fetch_header, int sid,
                             const CommandVetting* vetting) {
    if (!st.slot_table.get(reader)) return TransmitResult::kNoSuchSlot;
    std::lock_guard<std::mutex> guard(st.slot_table.lock(reader));
    return slot_transmit_unlocked(st, reader, apdu, apdu_length, response, response_length, more_sw1, fetch_header, sid,
                                  vetting);
}

TransmitResult slot_transmit_unlocked(ServerState& st, int reader, uint8_t* apdu, size_t apdu_length, uint8_t* response,
                                      size_t* response_length, const uint8_t* more_sw1, const uint8_t* fetch_header,
                                      int sid, const CommandVetting* vetting) {
    size_t room = *response_length;
    *response_length = 0;
    if (st.slot_table.usable_count() == 0) return TransmitResult::kNoSuchSlot;
    Slot* sp = st.slot_table.get(reader);
    if (!sp) return TransmitResult::kNoSuchSlot;
    Slot& s = *sp;
    TransmitResult refused;
    if (slot_refused(s, sid, &refused)) return refused;
    if (s.protocol != SCARD_PROTOCOL_T0 && s.protocol != SCARD_PROTOCOL_T1) {
        s.powered = 0;
        return TransmitResult::kFailed;
    }
    const uint8_t chain_byte = more_sw1 ? *more_sw1 : 0x61;
    static const uint8_t kFetch[4] = {0x00, 0xC0, 0x00, 0x00};
    const uint8_t* fetch = more_sw1 && fetch_header ? fetch_header : kFetch;

    size_t got = room;
    for (int retries = 0;; ++retries) {
        trace_tx(st, s, sid, apdu, apdu_length);
        if (!s.powered) return TransmitResult::kFailed;
        got = room;
        if (transmit_once(st, s, sid, apdu, apdu_length, response, &got) != BackendResult::kDone)
            return TransmitResult::kFailed;
        bool wrong_length = apdu_length == 5 && got == 2 && response[0] == 0x6C && response[1] != 0;
        if (!wrong_length || retries >= kMaxWrongLengthRetries) break;
        apdu[4] = response[1];
    }
    if (vetting && vetting->answered) vetting->answered(vetting->context, response, got);

    size_t total = got;
    for (int rounds = 0; more_sw1 && total >= 2 && response[total - 2] == chain_byte; ++rounds) {
        uint8_t cmd[5] = {fetch[0], fetch[1], fetch[2], fetch[3], response[total - 1]};
        total -= 2;
        size_t left = room - total;
        if (left <= 258 || rounds >= kMaxChainRounds) return TransmitResult::kResponseOverflow;
        if (vetting && vetting->judge(vetting->context, cmd, sizeof cmd) != 0) return TransmitResult::kCommandRefused;
        trace_tx(st, s, sid, cmd, sizeof cmd);
        size_t n = left;
        if (transmit_once(st, s, sid, cmd, sizeof cmd, response + total, &n) != BackendResult::kDone)
            return TransmitResult::kFailed;
        if (vetting && vetting->answered) vetting->answered(vetting->context, response + total, n);
        total += n;
    }
    *response_length = total;
    return TransmitResult::kAnswered;
}

int slot_release_session(ServerState& st, int sid) {
    int count = 0;
    for (int i = 0; i < st.slot_table.usable_count(); ++i) {
        int reader = st.slot_table.usable(i);
        Slot& s = st.slot_table.at(reader);
        if (slot_owner_glance(s) != sid) continue;
        std::lock_guard<std::mutex> guard(st.slot_table.lock(reader));
        if (s.owner != sid) continue;
        power_down(st, s);
        if (verbose(st))
            console_print(s.channel, "Reader(%d) %s is powerdown(sid=%d)...\n", reader, s.reader_name, sid);
        ++count;
    }
    return count;
}

ProbeResult slot_probe(ServerState& st, int reader, const char* sen, const char* aid, bool write_sen) {
    Slot* sp = st.slot_table.get(reader);
    if (!sp) return ProbeResult::kNoSuchSlot;
    Slot& s = *sp;
    s.powered = 0;
    s.scope = SCARD_SCOPE_SYSTEM;
    if (st.slot_table.reader_count() == 0) return ProbeResult::kNoSuchSlot;
    if (s.handle != 0) backend_disconnect(st, s, SCARD_UNPOWER_CARD);
    bool grid = st.slot_table.is_grid(reader);
    bool pcsc = !grid && !st.slot_table.is_i2c(reader);
    if (pcsc) {
        if (!pcsc_context_for_probe(st.build, s)) return ProbeResult::kNoCard;
    } else {
        s.context = 0;
    }
    s.handle = 0;
    s.protocol = 0;

    if (grid) {
        backend_attach_grid_for_probe(s);
    } else if (backend_connect(st, s, SCARD_SHARE_SHARED) != BackendResult::kDone ||
               backend_reconnect(st, s, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD) !=
                   BackendResult::kDone ||
               backend_reconnect(st, s, s.protocol, SCARD_UNPOWER_CARD) != BackendResult::kDone) {
        power_down(st, s);
        return ProbeResult::kNoCard;
    }
    if (verbose(st)) console_print(s.channel, "Reader %s is powered on...\n", s.reader_name);
    if (backend_status(st, s) != BackendResult::kDone || s.card_state == 1) {
        // Nothing identified: the connection is not kept for a later power-on.
        if (grid) s.handle = 0;
        power_down(st, s);
        return ProbeResult::kNoCard;
    }
    trace_atr(st, s);
    s.powered = 1;

    s.vendor[0] = s.type[0] = s.serial[0] = '\0';
    if (backend_get_text_attribute(st, s, kAttrVendorName, s.vendor, sizeof s.vendor) == BackendResult::kDone) {
        if (verbose(st)) console_print(s.channel, "Vendor: %s\n", escape_controls(s.vendor).c_str());
        if (grid) {
            std::snprintf(s.type, sizeof s.type, "%s", st.settings.grid_board.c_str());
        } else if (backend_get_text_attribute(st, s, kAttrVendorIfdType, s.type, sizeof s.type) !=
                   BackendResult::kDone) {
            static_assert(sizeof s.type == sizeof s.vendor, "same room");
            std::memcpy(s.type, s.vendor, sizeof s.type);
            console_print(s.channel, "$");
        }
        if (verbose(st)) console_print(s.channel, "Type: %s\n", escape_controls(s.type).c_str());
        if (grid) {
            std::snprintf(s.serial, sizeof s.serial, "SN%d", st.settings.grid[reader].remote_slot);
        } else if (backend_get_text_attribute(st, s, kAttrIfdSerialNo, s.serial, sizeof s.serial) !=
                   BackendResult::kDone) {
            const char* open = std::strchr(s.reader_name, '(');
            const char* close = open ? std::strchr(open + 1, ')') : nullptr;
            if (open && close) {
                size_t n = static_cast<size_t>(close - open - 1);
                if (n >= sizeof s.serial) n = sizeof s.serial - 1;
                for (size_t i = 0; i < n; ++i) s.serial[i] = open[1 + i] == ' ' ? '-' : open[1 + i];
                s.serial[n] = '\0';
                console_print(s.channel, "$");
            }
        }
        if (verbose(st) && s.serial[0]) console_print(s.channel, "SN: %s\n", escape_controls(s.serial).c_str());
    }

    const uint8_t* hist = nullptr;
    size_t hist_len = atr_historical(s.atr, static_cast<size_t>(s.atr_len), &hist);
    identification_bindings(st, reader, hist, hist_len);
    const ProbeResult result =
        sen_file_step(st, reader, sen, aid, write_sen) == 0 ? ProbeResult::kIdentified : ProbeResult::kSenNotKept;
    // The card, a PLIX user's SEN command or a remote reader chose the SEN and AID.
    console_print(0, "SEN= %s, AID= %s, for reader# %03d\n", escape_controls(s.sen).c_str(),
                  escape_controls(s.aid).c_str(), s.slot_number);

    // No lock taken here: a session that identifies a slot already holds its lock.
    if (grid) {
        s.handle = 0;
        s.powered = 0;
        s.owner = -1;
        clear_selection(s);
        if (verbose(st)) console_print(s.channel, "Reader(%d) %s is powerdown...\n", reader, s.reader_name);
    } else {
        power_down(st, s);
        if (verbose(st)) console_print(s.channel, "Reader(%d) %s is powerdown(sid=%d)...\n", reader, s.reader_name, -1);
    }
    return result;
}

RenameResult slot_rename(ServerState& st, int reader, int sid, const char* sen, const char* aid, ProbeResult* probe) {
    // A name names one slot only, whatever the AID; checked and written under one lock
    // so that two sessions naming two slots alike at once cannot both take the name.
    std::lock_guard<std::mutex> names(st.slot_table.sen_names_lock());
    if (sen && std::strcmp(sen, "null") != 0) {
        const int other = st.slot_table.find_by_sen(sen, std::strlen(sen));
        if (other >= 0 && other != reader) return RenameResult::kSenTaken;
    }
    if (slot_power_off(st, reader, sid) != PowerOffResult::kPoweredOff) return RenameResult::kNotPoweredOff;
    {
        // No other session may power the slot between the power-off and the probe.
        std::lock_guard<std::mutex> guard(st.slot_table.lock(reader));
        *probe = slot_probe(st, reader, sen, aid, true);
    }
    return RenameResult::kProbed;
}

bool slot_with_lock(ServerState& st, int reader, SlotWork<Slot&> fn) {
    Slot* s = st.slot_table.get(reader);
    if (!s) return false;
    std::lock_guard<std::mutex> guard(st.slot_table.lock(reader));
    fn(*s);
    return true;
}

bool slot_try_with_lock(ServerState& st, int reader, SlotWork<const Slot&> fn) {
    const Slot* s = st.slot_table.get(reader);
    if (!s) return false;
    std::unique_lock<std::mutex> guard(st.slot_table.lock(reader), std::try_to_lock);
    if (!guard.owns_lock()) return false;
    fn(*s);
    return true;
}

void identify_all_slots(ServerState& st) {
    for (int i = 0; i < st.slot_table.usable_count(); ++i) start_identify_slot(st, i);
    // The relay routes a name to the first slot in reader order that carries it; the
    // others are out of its reach until the operator renames them.
    for (int i = 0; i < st.slot_table.usable_count(); ++i) {
        const Slot& s = st.slot_table.at(st.slot_table.usable(i));
        if (s.sen_len == 0) continue;
        const int first = st.slot_table.find_by_sen(s.sen, static_cast<size_t>(s.sen_len));
        if (first >= 0 && first != st.slot_table.usable(i))
            console_print(0, "** SEN %s of reader# %03d is also the SEN of reader# %03d, which keeps it\n",
                          escape_controls(s.sen).c_str(), s.slot_number, st.slot_table.at(first).slot_number);
    }
}

}  // namespace brix
