// The two faces of the PC/SC functions. libvreader.so.0 keeps the designed ones: every
// failure is -1, the answer-to-reset is built from the reader's number, and every
// listed reader holds its card. The drop-in that stands in for pcsc-lite
// (pcsc-dropin/libpcsclite.so.1) speaks as pcsc-lite does to the programs that load
// it: pcsc-lite's error codes, a card present only where it can be reached, and the
// card's own answer-to-reset where the server or device tells it. Each library links
// one of the two definitions.
#pragma once
#include <PCSC/winscard.h>

#include <cstring>

#include "vreader/reader_table.h"

namespace brix::vreader {

bool speaks_pcsc_lite();

// What a failure with pcsc-lite's code returns in this face.
inline LONG face_code(LONG code) {
    return code == SCARD_S_SUCCESS || speaks_pcsc_lite() ? code : -1;
}

// The answer-to-reset shown for reader `number`: in the drop-in the card's own when
// the server or device told it, else the designed one. Returns its length.
inline size_t shown_atr(ReaderKind kind, int number, const CardAtr& card, uint8_t out[kMaxCardAtr]) {
    if (speaks_pcsc_lite() && card.len > 0 && card.len <= kMaxCardAtr) {
        std::memcpy(out, card.bytes, card.len);
        return card.len;
    }
    static_assert(kAtrLength <= kMaxCardAtr, "the designed answer-to-reset fits");
    build_atr(kind, number, out);
    return kAtrLength;
}

}  // namespace brix::vreader
