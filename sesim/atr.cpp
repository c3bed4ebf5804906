/*
 * Walks the interface bytes of an ATR to find where its historical bytes start and how long the
 * whole must be; completing, rewriting and checking an ATR all rest on that layout.
 */
#include "sesim/atr.h"

#include "common/byte_reader.h"

namespace sesim {

bool atr_layout(const Bytes& atr, AtrLayout* out) {
    brix::ByteReader r(atr.data(), atr.size());
    uint8_t ts, t0;
    if (!r.get_u8(&ts) || !r.get_u8(&t0)) return false;
    if (ts != 0x3B && ts != 0x3F) return false;
    AtrLayout l;
    l.historical_len = t0 & 0x0F;
    // The high half of T0 says which interface bytes follow. 3B 80 80 01 reads two TD bytes, the
    // second announcing T=1, so historical_at is 4 and full_len is 5.
    uint8_t y = t0 >> 4;
    for (;;) {
        // TAi, TBi, TCi: skipped by count; TDi read for the next Y and the protocol.
        size_t plain = (y & 1) + ((y >> 1) & 1) + ((y >> 2) & 1);
        if (!r.skip(plain)) return false;
        if (!(y & 8)) break;
        uint8_t td;
        if (!r.get_u8(&td)) return false;
        if ((td & 0x0F) != 0) l.needs_tck = true;
        y = td >> 4;
    }
    l.historical_at = atr.size() - r.remaining();
    l.full_len = l.historical_at + l.historical_len + (l.needs_tck ? 1 : 0);
    if (l.full_len > kAtrMax) return false;
    *out = l;
    return true;
}

uint8_t atr_tck(const uint8_t* atr, size_t len_without_tck) {
    uint8_t x = 0;
    for (size_t i = 1; i < len_without_tck; ++i) x ^= atr[i];
    return x;
}

bool atr_finish(const Bytes& atr, Bytes* out) {
    AtrLayout l;
    if (!atr_layout(atr, &l)) return false;
    size_t body = l.historical_at + l.historical_len;
    // The one byte allowed past the body is a given TCK; it is cut off here and computed anew
    // below.
    if (atr.size() < body || atr.size() > l.full_len) return false;
    Bytes b(atr.begin(), atr.begin() + static_cast<std::ptrdiff_t>(body));
    if (l.needs_tck) b.push_back(atr_tck(b.data(), b.size()));
    *out = std::move(b);
    return true;
}

bool atr_with_historical(const Bytes& atr, const Bytes& historical, Bytes* out) {
    AtrLayout l;
    if (historical.size() > kHistoricalMax || !atr_layout(atr, &l)) return false;
    Bytes b(atr.begin(), atr.begin() + static_cast<std::ptrdiff_t>(l.historical_at));
    b[1] = static_cast<uint8_t>((b[1] & 0xF0) | historical.size());
    b.insert(b.end(), historical.begin(), historical.end());
    return atr_finish(b, out);
}

bool atr_valid(const Bytes& atr) {
    AtrLayout l;
    if (!atr_layout(atr, &l) || atr.size() != l.full_len) return false;
    return !l.needs_tck || atr_tck(atr.data(), atr.size() - 1) == atr.back();
}

Bytes atr_from_name(const std::string& name) {
    Bytes hist(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min(name.size(), kHistoricalMax)));
    Bytes out;
    // The result needs no check: the template parses and the name was cut to fit. The name sesim01
    // gives 3B 87 80 01, seven name bytes and a TCK, 12 bytes in all.
    atr_with_historical(Bytes{0x3B, 0x80, 0x80, 0x01}, hist, &out);
    return out;
}

}  // namespace sesim
