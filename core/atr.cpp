/*
 * Walks the interface bytes of a smart card's ATR level by level, collecting their values and the
 * protocols named, then verifies the check byte where one is due. A negative result marks a
 * refused ATR, 1 a verified check byte. The lookup of the historical bytes reruns this parse and
 * uses its result to find where they end.
 */
#include "core/atr.h"

#include "common/byte_reader.h"

namespace brix {

int atr_parse(const uint8_t* atr, size_t length, AtrInterface* itf) {
    for (int i = 0; i < 4; ++i) itf->ta[i] = itf->tb[i] = itf->tc[i] = i < 3 ? -1 : 0;
    itf->protocol_mask = 0;
    itf->first_protocol = -1;
    if (length < 2) return -1;
    const size_t k = atr[1] & 0x0F;
    if (length < k + 2) return -1;

    // Interface bytes and the check byte come before the historical bytes in count.
    ByteReader in(atr + 2, length - k - 2);
    uint8_t indicator = atr[1];
    bool check = false;
    for (int level = 1;; ++level) {
        if (in.remaining() == 0) break;
        if (level > 4) return -2;
        // From level 2 on, indicator is the last byte of the previous level and its low half names
        // a protocol; at level 1 that half is the historical count k.
        if (level > 1) {
            unsigned t = indicator & 0x0F;
            itf->protocol_mask |= 1u << t;
            if (itf->first_protocol < 0) itf->first_protocol = static_cast<int>(t);
        }
        size_t announced = 0;
        for (uint8_t bit = 0x10; bit != 0; bit = static_cast<uint8_t>(bit << 1))
            if (indicator & bit) ++announced;
        // Counting first guarantees that the reads below succeed, so their results are ignored.
        if (announced > in.remaining()) return -3;
        uint8_t b = 0;
        if (indicator & 0x10) {
            in.get_u8(&b);
            if (level <= 3) itf->ta[level - 1] = b;
        }
        if (indicator & 0x20) {
            in.get_u8(&b);
            if (level <= 3) itf->tb[level - 1] = b;
        }
        if (indicator & 0x40) {
            in.get_u8(&b);
            if (level <= 3) itf->tc[level - 1] = b;
        }
        if (indicator & 0x80) {
            in.get_u8(&indicator);
            continue;
        }
        // Any protocol but T=0 calls for a check byte: mask 0x03 leaves 0x02, so exactly one byte
        // must remain.
        check = (itf->protocol_mask & ~1u) != 0;
        if (in.remaining() != (check ? 1u : 0u)) return -4;
        break;
    }
    if (itf->protocol_mask == 0) {
        itf->protocol_mask = 1;
        itf->first_protocol = 1;
    }
    if (!check) return 0;
    uint8_t x = 0;
    for (size_t i = 1; i + 1 < length; ++i) x ^= atr[i];
    return x == atr[length - 1] ? 1 : -10;
}

size_t atr_historical(const uint8_t* atr, size_t length, const uint8_t** hist) {
    AtrInterface itf;
    int rc = atr_parse(atr, length, &itf);
    if (rc < 0) return 0;
    size_t k = atr[1] & 0x0F;
    // With length 10, k 3 and a check byte, end is 9 and *hist points at atr[6].
    size_t end = rc == 1 ? length - 1 : length;
    *hist = atr + end - k;
    return k;
}

}  // namespace brix
