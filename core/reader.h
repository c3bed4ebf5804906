// The slot operations: the only way sessions power, reset and talk to a secure
// element. Results: 0 success, 2 already powered by this session, -1 failure, -2 owned
// by another session, -3 not powered, -5 response room exhausted.
#pragma once
#include <cstddef>
#include <cstdint>

namespace brix {

// A check the caller runs on every command the exchange sends on its own (the
// chaining fetches): judge gets the command, may change it, and refuses it with a
// non-zero result, which ends the exchange with kSlotCommandRefused.
// answered (optional) hears the card's answer to every command of the exchange: the
// caller's command once its wrong-length re-sends are over, then each fetch.
struct CommandVetting {
    int (*judge)(void* context, uint8_t* cmd, size_t len);
    void* context;
    void (*answered)(void* context, const uint8_t* rsp, size_t len) = nullptr;
};
constexpr int kSlotCommandRefused = -6;

int slot_power_on(int reader, int sid);
int slot_power_off(int reader, int sid);
int slot_reset(int reader, int warm, int sid);
// response_length: room of response on entry, bytes received on return. more_sw1
// (optional) turns response chaining on; fetch_header (4 bytes, optional) replaces
// the chaining command header 00 C0 00 00. The command buffer may be changed (Le of a
// wrong-length retry). vetting (optional) judges every fetch before it is sent; the
// wrong-length re-send is not judged again, it differs from the judged command in Le
// only. -2 the slot is owned by another session, -3 it is free or not powered.
int slot_transmit(int reader, uint8_t* apdu, size_t apdu_length, uint8_t* response, size_t* response_length,
                  const uint8_t* more_sw1, const uint8_t* fetch_header, int sid,
                  const CommandVetting* vetting = nullptr);
int slot_transmit_unlocked(int reader, uint8_t* apdu, size_t apdu_length, uint8_t* response, size_t* response_length,
                           const uint8_t* more_sw1, const uint8_t* fetch_header, int sid,
                           const CommandVetting* vetting = nullptr);
// Powers off every slot that sid owns; returns how many.
int slot_release_session(int sid);
// Identification: power on, ATR, serial numbers, SEID bindings, SEN file, power off.
int slot_probe(int reader, const char* sen, const char* aid, bool write_sen);

// Start-up identification of every usable slot in slot-number order.
void identify_all_slots();

// Longest run of wrong-length (6C) re-sends for one command.
constexpr int kMaxWrongLengthRetries = 16;
// Most fetches of one chained answer. A fetch that brings no data uses up no room, so
// the room alone does not end the chain; real answers fill any room long before.
constexpr int kMaxChainRounds = 256;

}  // namespace brix
