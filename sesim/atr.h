// Answers-to-reset: layout of the interface bytes, historical bytes and the TCK check
// byte (ISO 7816-3).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "sesim/bytes.h"

namespace sesim {

constexpr size_t kAtrMax = 33;
constexpr size_t kHistoricalMax = 15;

struct AtrLayout {
    size_t historical_at = 0;   // index of the first historical byte
    size_t historical_len = 0;  // K from T0
    bool needs_tck = false;     // some TDi announces a protocol other than T=0
    size_t full_len = 0;        // length including the TCK when one is needed
};

// Reads TS, T0 and the interface-byte chain. The bytes may stop before the
// historical bytes' end or the TCK; the layout says how long the whole ATR must be.
bool atr_layout(const Bytes& atr, AtrLayout* out);

// Exclusive-or of every byte from T0 up to the byte before the TCK.
uint8_t atr_tck(const uint8_t* atr, size_t len_without_tck);

// Completes an ATR given with or without its TCK: a needed TCK is appended or
// corrected, a TCK that is not needed is refused as a trailing byte.
bool atr_finish(const Bytes& atr, Bytes* out);

// The same ATR with other historical bytes (K in T0 adjusted, TCK recomputed).
bool atr_with_historical(const Bytes& atr, const Bytes& historical, Bytes* out);

// True when the length matches the layout and a needed TCK is right.
bool atr_valid(const Bytes& atr);

// 3B 8K 80 01 <name> TCK: direct convention, T=0 and T=1 announced, the name as
// historical bytes (cut to 15 bytes).
Bytes atr_from_name(const std::string& name);

}  // namespace sesim
