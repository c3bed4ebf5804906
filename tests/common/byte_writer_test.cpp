#include "common/byte_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/hex.h"

namespace {

using brix::ByteWriter;

std::string written_hex(const uint8_t* buf, const ByteWriter& w) {
    return brix::bytes_to_hex(buf, w.written());
}

// Each case builds into a fixed room and gives the bytes it must leave, or refuses: a
// refused part leaves none of its bytes, and the writer keeps only what came before.
TEST(ByteWriter, PrefixedPartsPatchTheirLengthOrRefuse) {
    const struct {
        const char* name;
        size_t room;
        std::function<bool(ByteWriter&)> build;
        bool ok;
        const char* hex;  // what the writer holds afterwards
    } cases[] = {
        {"integers big-endian", 16,
         [](ByteWriter& w) {
             return w.add_u8(0x01) && w.add_u16(0x0203) && w.add_u24(0x040506) && w.add_u32(0x0708090A);
         },
         true, "0102030405060708090A"},
        {"u24 refuses a value past 24 bits", 16, [](ByteWriter& w) { return w.add_u8(0xAA) && w.add_u24(0x1000000); },
         false, "AA"},
        {"empty children of each width", 16,
         [](ByteWriter& w) {
             ByteWriter a, b, c;
             return w.add_u8_prefixed(&a) && a.close() && w.add_u16_prefixed(&b) && b.close() &&
                    w.add_u24_prefixed(&c) && c.close();
         },
         true,
         "00"
         "0000"
         "000000"},
        {"nested: a handshake message holding an extension list", 32,
         [](ByteWriter& w) {
             ByteWriter msg, exts, ext;
             return w.add_u8(0x01) && w.add_u24_prefixed(&msg) && msg.add_u16(0x0303) && msg.add_u16_prefixed(&exts) &&
                    exts.add_u16(0x002B) && exts.add_u16_prefixed(&ext) && ext.add_u8(0x03) && ext.add_u16(0x0304) &&
                    ext.close() && exts.close() && msg.close() && w.add_u8(0xFF);
         },
         true,
         "01"
         "00000B"
         "0303"
         "0007"
         "002B"
         "0003"
         "03"
         "0304"
         "FF"},
        {"a u8 prefix takes 255 bytes", 300,
         [](ByteWriter& w) {
             ByteWriter c;
             const std::vector<uint8_t> b(255, 0xEE);
             return w.add_u8_prefixed(&c) && c.add_bytes(b.data(), b.size()) && c.close();
         },
         true, nullptr},
        {"a u8 prefix refuses 256 bytes", 300,
         [](ByteWriter& w) {
             ByteWriter c;
             const std::vector<uint8_t> b(256, 0xEE);
             return w.add_u8(0x42) && w.add_u8_prefixed(&c) && c.add_bytes(b.data(), b.size()) && c.close();
         },
         false, "42"},
        {"a child cannot pass the parent's room", 4,
         [](ByteWriter& w) {
             ByteWriter c;
             return w.add_u16_prefixed(&c) && c.add_u16(0x0102) && c.add_u8(0x03);
         },
         false, ""},
        {"the parent refuses writes while a child is open", 8,
         [](ByteWriter& w) {
             ByteWriter c;
             return w.add_u8_prefixed(&c) && w.add_u8(0x01);
         },
         false, ""},
        {"a parent child refuses to close before its own child", 8,
         [](ByteWriter& w) {
             ByteWriter outer, inner;
             return w.add_u8_prefixed(&outer) && outer.add_u8_prefixed(&inner) && outer.close();
         },
         false, ""},
        {"closing twice", 8,
         [](ByteWriter& w) {
             ByteWriter c;
             return w.add_u8_prefixed(&c) && c.add_u8(0x07) && c.close() && c.close();
         },
         false, "0107"},
        {"DER: short form, empty and nested", 16,
         [](ByteWriter& w) {
             ByteWriter seq, bits, empty;
             return w.add_der(0x30, &seq) && seq.add_der(0x03, &bits) && bits.add_u8(0x00) && bits.add_u8(0xAB) &&
                    bits.close() && seq.add_der(0x05, &empty) && empty.close() && seq.close();
         },
         true,
         "3006"
         "030200AB"
         "0500"},
        {"DER: no room left for the long form", 130,
         [](ByteWriter& w) {
             ByteWriter c;
             const std::vector<uint8_t> b(128, 0x11);
             return w.add_der(0x04, &c) && c.add_bytes(b.data(), b.size()) && c.close();
         },
         false, "04"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf(c.room);
        ByteWriter w(buf.data(), buf.size());
        EXPECT_EQ(c.build(w), c.ok);
        if (c.hex) {
            EXPECT_EQ(written_hex(buf.data(), w), c.hex);
        }
    }
}

// The long DER forms move the content up behind the length field, which must then be
// the shortest one; an exact room is enough.
TEST(ByteWriter, DerLongFormsMoveTheContentUp) {
    for (size_t len : {127u, 128u, 255u, 256u, 65535u, 65536u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> content(len);
        for (size_t i = 0; i < len; ++i) content[i] = static_cast<uint8_t>(i * 7 + 1);
        std::vector<uint8_t> buf(1 + brix::der_length_size(static_cast<uint32_t>(len)) + len);
        ByteWriter w(buf.data(), buf.size());
        ByteWriter c;
        ASSERT_TRUE(w.add_der(0x04, &c) && c.add_bytes(content.data(), len) && c.close());
        ASSERT_EQ(w.written(), buf.size());

        std::vector<uint8_t> expected(buf.size());
        ByteWriter e(expected.data(), expected.size());
        ASSERT_TRUE(e.add_u8(0x04) && e.add_der_length(static_cast<uint32_t>(len)) && e.add_bytes(content.data(), len));
        EXPECT_EQ(buf, expected);
    }
}

}  // namespace
