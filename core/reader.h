// The slot operations: the only way sessions power, reset and talk to a secure
// element. Results: 0 success, 2 already powered by this session, -1 failure, -2 owned
// by another session, -3 not powered, -5 response room exhausted.
#pragma once
#include <cstddef>
#include <cstdint>

namespace brix {

int slot_power_on(int reader, int sid);
int slot_power_off(int reader, int sid);
int slot_reset(int reader, int warm, int sid);
// response_length: room of response on entry, bytes received on return. more_sw1
// (optional) turns response chaining on; fetch_header (4 bytes, optional) replaces
// the chaining command header 00 C0 00 00. The command buffer may be changed (Le of a
// wrong-length retry).
int slot_transmit(int reader, uint8_t* apdu, size_t apdu_length, uint8_t* response, size_t* response_length,
                  const uint8_t* more_sw1, const uint8_t* fetch_header, int sid);
int slot_transmit_unlocked(int reader, uint8_t* apdu, size_t apdu_length, uint8_t* response,
                           size_t* response_length, const uint8_t* more_sw1, const uint8_t* fetch_header, int sid);
// Powers off every slot that sid owns; returns how many.
int slot_release_session(int sid);
// Identification: power on, ATR, serial numbers, SEID bindings, SEN file, power off.
int slot_probe(int reader, const char* sen, const char* aid, bool write_sen);

// Start-up identification of every usable slot in slot-number order.
void identify_all_slots();

// Longest run of wrong-length (6C) re-sends for one command.
constexpr int kMaxWrongLengthRetries = 16;

}  // namespace brix
