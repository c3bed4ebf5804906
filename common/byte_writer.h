// A bounded writer, the twin of ByteReader: every add refuses to write past the room it
// was given, so a message is a straight sequence of adds that stops at the first false.
// A length-prefixed part is written through a child writer whose prefix is filled in
// when the child is closed, so no caller counts bytes ahead or patches offsets by hand.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brix {

// Bytes taken by the shortest DER length field for a content of len bytes (1 to 5).
inline size_t der_length_size(uint32_t len) {
    if (len < 0x80) return 1;
    if (len <= 0xFF) return 2;
    if (len <= 0xFFFF) return 3;
    if (len <= 0xFFFFFF) return 4;
    return 5;
}

class ByteWriter {
public:
    ByteWriter() : ByteWriter(nullptr, 0) {}
    ByteWriter(uint8_t* out, size_t room) : p_(out), room_(room) {}
    // A child points into its parent's room: copying one would let two writers fill
    // the same bytes.
    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;

    size_t written() const { return written_; }
    const uint8_t* data() const { return p_; }

    bool add_u8(uint8_t v) { return add_bytes(&v, 1); }
    bool add_u16(uint16_t v) {
        const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return add_bytes(b, sizeof b);
    }
    bool add_u24(uint32_t v) {
        if (v > 0xFFFFFF) return false;
        const uint8_t b[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return add_bytes(b, sizeof b);
    }
    bool add_u32(uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return add_bytes(b, sizeof b);
    }
    bool add_bytes(const void* src, size_t n) {
        if (child_open_ || room_ - written_ < n) return false;
        if (n) std::memcpy(p_ + written_, src, n);
        written_ += n;
        return true;
    }
    // The shortest DER length field for len.
    bool add_der_length(uint32_t len) {
        uint8_t b[5];
        const size_t n = der_length_size(len);
        if (n == 1) {
            b[0] = static_cast<uint8_t>(len);
        } else {
            b[0] = static_cast<uint8_t>(0x80 | (n - 1));
            for (size_t i = 1; i < n; ++i) b[i] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
        }
        return add_bytes(b, n);
    }

    // A part that its length precedes, in 1, 2 or 3 bytes: *child writes the part, and
    // child->close() writes the length and hands the bytes to this writer. Nothing else
    // is written here until then.
    bool add_u8_prefixed(ByteWriter* child) { return open_child(child, 1, kFixed); }
    bool add_u16_prefixed(ByteWriter* child) { return open_child(child, 2, kFixed); }
    bool add_u24_prefixed(ByteWriter* child) { return open_child(child, 3, kFixed); }
    // A DER element of a one-byte tag: the tag now, the shortest length field at
    // close(), which moves the content up when the length needs more than one byte.
    bool add_der(uint8_t tag, ByteWriter* child) { return add_u8(tag) && open_child(child, 1, kDer); }

    // Closes this child: false, and the parent left without the part, when the length
    // does not fit its prefix, the room, or a child of this one is still open.
    bool close() {
        ByteWriter* parent = parent_;
        if (!parent || child_open_) return false;
        parent_ = nullptr;
        parent->child_open_ = false;
        uint8_t* prefix = parent->p_ + parent->written_;
        const size_t len = written_;
        size_t prefix_len = prefix_len_;
        if (kind_ == kDer) {
            if (len > 0xFFFFFFFF) return false;
            prefix_len = der_length_size(static_cast<uint32_t>(len));
            if (parent->room_ - parent->written_ - len < prefix_len) return false;
            if (prefix_len > 1) std::memmove(prefix + prefix_len, prefix + 1, len);
            ByteWriter field(prefix, prefix_len);
            field.add_der_length(static_cast<uint32_t>(len));
        } else {
            if (prefix_len < sizeof(size_t) && len >> (8 * prefix_len) != 0) return false;
            for (size_t i = 0; i < prefix_len; ++i) prefix[i] = static_cast<uint8_t>(len >> (8 * (prefix_len - 1 - i)));
        }
        parent->written_ += prefix_len + len;
        return true;
    }

private:
    enum Kind { kFixed, kDer };

    bool open_child(ByteWriter* child, size_t prefix_len, Kind kind) {
        if (child_open_ || room_ - written_ < prefix_len) return false;
        child->p_ = p_ + written_ + prefix_len;
        child->room_ = room_ - written_ - prefix_len;
        child->written_ = 0;
        child->child_open_ = false;
        child->parent_ = this;
        child->prefix_len_ = prefix_len;
        child->kind_ = kind;
        child_open_ = true;
        return true;
    }

    uint8_t* p_;
    size_t room_;
    size_t written_ = 0;
    bool child_open_ = false;
    ByteWriter* parent_ = nullptr;
    size_t prefix_len_ = 0;
    Kind kind_ = kFixed;
};

}  // namespace brix
