// The slot operations: the only way sessions power, reset and talk to a secure
// element. Each operation says what happened in a result of its own; the PLIX answers,
// the relay and the control socket turn them into their own codes and words.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

namespace brix {

struct Slot;
struct ServerState;

// A check the caller runs on every command the exchange sends on its own (the
// chaining fetches): judge gets the command, may change it, and refuses it with a
// non-zero result, which ends the exchange with TransmitResult::kCommandRefused.
// answered (optional) hears the card's answer to every command of the exchange: the
// caller's command once its wrong-length re-sends are over, then each fetch.
struct CommandVetting {
    int (*judge)(void* context, uint8_t* cmd, size_t len);
    void* context;
    void (*answered)(void* context, const uint8_t* rsp, size_t len) = nullptr;
};

// A slot index outside the table, or a server without usable slots, is kNoSuchSlot
// for every operation.
enum class PowerOnResult {
    kPoweredOn,
    kAlreadyPowered,  // by this session: the card is not touched again
    kInUse,           // the slot is owned by another session
    kFailed,          // no context, no card, a mute card, a reader that is gone
    kNoSuchSlot,
};

// Anyone may power a slot off: the owner, if any, loses it.
enum class PowerOffResult {
    kPoweredOff,
    kNoSuchSlot,
};

enum class ResetResult {
    kReset,
    kInUse,       // the slot is owned by another session
    kNotPowered,  // free, or claimed by this session but not powered
    kFailed,      // the reader refused the reset or has no card now; not powered
    kNoSuchSlot,
};

enum class TransmitResult {
    kAnswered,
    kInUse,             // the slot is owned by another session
    kNotPowered,        // free, or claimed by this session but not powered
    kFailed,            // the exchange failed; the slot is no longer powered
    kResponseOverflow,  // the chained answer outgrew the response room
    kCommandRefused,    // the vetting refused a fetch of the chain
    kNoSuchSlot,
};

enum class ProbeResult {
    kIdentified,
    kNoCard,      // no PC/SC context, no connection or no card: nothing identified
    kSenNotKept,  // identified, but the SEN or AID given is refused or cannot be written
    kNoSuchSlot,
};

PowerOnResult slot_power_on(ServerState& state, int reader, int sid);
PowerOffResult slot_power_off(ServerState& state, int reader, int sid);
ResetResult slot_reset(ServerState& state, int reader, int warm, int sid);
// response_length: room of response on entry, bytes received on return. more_sw1
// (optional) turns response chaining on; fetch_header (4 bytes, optional) replaces
// the chaining command header 00 C0 00 00. The command buffer may be changed (Le of a
// wrong-length retry). vetting (optional) judges every fetch before it is sent; the
// wrong-length re-send is not judged again, it differs from the judged command in Le
// only.
TransmitResult slot_transmit(ServerState& state, int reader, uint8_t* apdu, size_t apdu_length, uint8_t* response,
                             size_t* response_length, const uint8_t* more_sw1, const uint8_t* fetch_header, int sid,
                             const CommandVetting* vetting = nullptr);
// The same for a caller already under the slot lock (slot_with_lock).
TransmitResult slot_transmit_unlocked(ServerState& state, int reader, uint8_t* apdu, size_t apdu_length,
                                      uint8_t* response, size_t* response_length, const uint8_t* more_sw1,
                                      const uint8_t* fetch_header, int sid, const CommandVetting* vetting = nullptr);
// Powers off every slot that sid owns; returns how many.
int slot_release_session(ServerState& state, int sid);
// Identification: power on, ATR, serial numbers, SEID bindings, SEN file, power off.
// Takes no lock: start-up runs it before any session, slot_rename under the slot lock.
ProbeResult slot_probe(ServerState& state, int reader, const char* sen, const char* aid, bool write_sen);

// A new SEN for a slot, as a PLIX user's SEN command gives it: sen (nullptr keeps the
// card's own, "null" takes it away) and aid (nullptr keeps the one the card names).
enum class RenameResult {
    kProbed,         // powered off and identified again: *probe says how that went
    kSenTaken,       // another slot carries sen; nothing was touched
    kNotPoweredOff,  // the power-off failed; nothing was identified
};
RenameResult slot_rename(ServerState& state, int reader, int sid, const char* sen, const char* aid, ProbeResult* probe);

// A callable lent for the length of one call, with no copy and no heap: the APDU path
// hands one down for every command.
template <typename Arg>
class SlotWork {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SlotWork>>>
    SlotWork(F&& f)  // NOLINT: converts from any callable, as std::function does
        : fn_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* fn, Arg slot) { (*static_cast<std::remove_reference_t<F>*>(fn))(slot); }) {}
    void operator()(Arg slot) const { call_(fn_, slot); }

private:
    void* fn_;
    void (*call_)(void*, Arg);
};

// Runs fn under the slot lock of reader, for a service that reads or changes the slot
// between the operations above (the access check before an exchange, a copy of the
// ATR); false, with fn not run, for an index outside the table.
bool slot_with_lock(ServerState& state, int reader, SlotWork<Slot&> fn);
// The same, but only when the lock is free at once: false when it is held. For readers
// that must never wait on an exchange in progress.
bool slot_try_with_lock(ServerState& state, int reader, SlotWork<const Slot&> fn);

// Start-up identification of every usable slot in slot-number order.
void identify_all_slots(ServerState& state);

// Longest run of wrong-length (6C) re-sends for one command.
constexpr int kMaxWrongLengthRetries = 16;
// Most fetches of one chained answer. A fetch that brings no data uses up no room, so
// the room alone does not end the chain; real answers fill any room long before.
constexpr int kMaxChainRounds = 256;

}  // namespace brix
