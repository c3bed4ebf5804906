// A bounded reader over bytes that an outside party wrote: every get refuses to read
// past the end, so a parser is a straight sequence of gets that stops at the first
// false.
#pragma once
#include <cstddef>
#include <cstdint>

namespace brix {

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t len) : p_(data), left_(len) {}

    size_t remaining() const { return left_; }
    const uint8_t* data() const { return p_; }

    bool get_u8(uint8_t* v) {
        if (left_ < 1) return false;
        *v = p_[0];
        skip_unchecked(1);
        return true;
    }
    bool get_u16(uint16_t* v) {
        if (left_ < 2) return false;
        *v = static_cast<uint16_t>(p_[0] << 8 | p_[1]);
        skip_unchecked(2);
        return true;
    }
    bool get_u24(uint32_t* v) {
        if (left_ < 3) return false;
        *v = static_cast<uint32_t>(p_[0]) << 16 | static_cast<uint32_t>(p_[1]) << 8 | p_[2];
        skip_unchecked(3);
        return true;
    }
    bool skip(size_t n) {
        if (left_ < n) return false;
        skip_unchecked(n);
        return true;
    }
    // A sub-reader over the next n bytes.
    bool get_bytes(ByteReader* out, size_t n) {
        if (left_ < n) return false;
        *out = ByteReader(p_, n);
        skip_unchecked(n);
        return true;
    }
    bool get_u8_prefixed(ByteReader* out) {
        uint8_t n;
        return get_u8(&n) && get_bytes(out, n);
    }
    bool get_u16_prefixed(ByteReader* out) {
        uint16_t n;
        return get_u16(&n) && get_bytes(out, n);
    }

private:
    void skip_unchecked(size_t n) {
        p_ += n;
        left_ -= n;
    }
    const uint8_t* p_;
    size_t left_;
};

}  // namespace brix
