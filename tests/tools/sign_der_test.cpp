// The strict DER header reader and the length writer, at their boundaries.
#include <gtest/gtest.h>

#include "common/byte_writer.h"
#include "tests/tools/der_build.h"
#include "tools/sign/der.h"

using namespace brix::test;

namespace {

// Feeds hand-written headers to der_read_element and checks both its verdict and where it leaves
// the reader, then compares what der_put_length writes with known length fields. The values sit
// where the encoding changes form, such as 127 to 128 and 255 to 256.
struct ReadCase {
    const char* hex;
    bool ok;
};

// Only 0400, a tag with length zero, is accepted. 047f is a legal header, but it promises 127
// content bytes and none follow.
const ReadCase kReads[] = {
    {"0400", true},      {"047f", false},  // content past the end
    {"0480", false},                       // indefinite
    {"04817f", false},                     // long form for a short length
    {"048180", false},                     // header fits, content does not
    {"04820080", false},                   // leading zero length byte
    {"0485", false},                       // five length bytes
    {"0482ff", false},                     // length bytes cut off
    {"04", false},       {"", false},
};

TEST(SignDer, ReadsOnlyStrictHeadersThatFit) {
    for (const ReadCase& c : kReads) {
        std::string bytes = unhex(c.hex);
        brix::ByteReader r(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        sign::DerElement e;
        EXPECT_EQ(sign::der_read_element(&r, &e), c.ok) << c.hex;
        if (!c.ok) {
            EXPECT_EQ(r.remaining(), bytes.size()) << c.hex << ": reader moved on failure";
        }
    }
}

TEST(SignDer, LongFormsAreReadWithTheirHeaderSize) {
    for (size_t len : {size_t(128), size_t(255), size_t(256), size_t(65535), size_t(65536)}) {
        // The four bytes after the element show that the reader stops exactly at its end.
        std::string bytes = tlv(0x30, std::string(len, 'x')) + "tail";
        brix::ByteReader r(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        sign::DerElement e;
        ASSERT_TRUE(sign::der_read_element(&r, &e)) << len;
        EXPECT_EQ(e.tag, 0x30);
        EXPECT_EQ(e.content_len, len);
        // der_len gives the length field alone, and the tag adds one. For 128 the field is 81 80,
        // so the header takes 3 bytes and the element 131.
        EXPECT_EQ(e.header_len, der_len(len).size() + 1);
        EXPECT_EQ(e.total_len, e.header_len + len);
        EXPECT_EQ(r.remaining(), 4u);
    }
}

TEST(SignDer, WritesTheShortestLengthField) {
    struct {
        uint32_t len;
        const char* hex;
    } rows[] = {{0, "00"},
                {127, "7f"},
                {128, "8180"},
                {255, "81ff"},
                {256, "820100"},
                {65535, "82ffff"},
                {65536, "83010000"},
                {0xFFFFFF, "83ffffff"},
                {0x1000000, "8401000000"},
                {0xFFFFFFFF, "84ffffffff"}};
    for (const auto& row : rows) {
        uint8_t buf[5];
        brix::ByteWriter w(buf, sizeof buf);
        ASSERT_TRUE(w.add_der_length(row.len));
        EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(buf), w.written())), row.hex);
        EXPECT_EQ(brix::der_length_size(row.len), w.written());
        brix::ByteWriter tight(buf, w.written() - 1);
        EXPECT_FALSE(tight.add_der_length(row.len)) << "wrote past a short buffer";
    }
}

}  // namespace
