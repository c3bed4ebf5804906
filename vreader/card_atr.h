// A card's own answer-to-reset as a server or a device reports it, checked before a
// PC/SC program sees it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace brix::vreader {

// pcsc-lite's MAX_ATR_SIZE.
constexpr size_t kMaxCardAtr = 33;

struct CardAtr {
    uint8_t bytes[kMaxCardAtr] = {};
    size_t len = 0;  // 0: none known
    void clear() { len = 0; }
};

// Whether the bytes form one whole ISO 7816-3 answer-to-reset: TS 3B or 3F, the
// interface bytes that T0 and each TDi announce, the historical bytes, and the check
// byte when a protocol other than T=0 is offered; nothing more, at most 33 bytes.
bool atr_well_formed(const uint8_t* atr, size_t len);

// An answer-to-reset written in hexadecimal (two digits a byte, nothing else, a CR LF
// at the end allowed); false and `out` cleared when it is not one that is well formed.
bool atr_from_hex(const char* text, size_t len, CardAtr* out);

}  // namespace brix::vreader
