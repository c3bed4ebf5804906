#include "tools/sign/der.h"

namespace sign {

bool der_read_element(brix::ByteReader* r, DerElement* e) {
    brix::ByteReader in = *r;
    DerElement out;
    out.start = in.data();
    uint8_t first;
    if (!in.get_u8(&out.tag) || !in.get_u8(&first)) return false;
    if (first < 0x80) {
        out.content_len = first;
        out.header_len = 2;
    } else {
        // The low seven bits count the length bytes: 82 01 F4 gives k = 2, a length of 500 and a
        // 4-byte header.
        size_t k = first & 0x7F;
        // k == 0 is the indefinite form, which DER does not have.
        if (k < 1 || k > 4) return false;
        uint32_t len = 0;
        for (size_t i = 0; i < k; ++i) {
            uint8_t b;
            if (!in.get_u8(&b)) return false;
            if (i == 0 && b == 0) return false;  // leading zero: not the shortest form
            len = len << 8 | b;
        }
        if (len < 128) return false;  // fitted the short form
        out.content_len = len;
        out.header_len = k + 2;
    }
    if (!in.skip(out.content_len)) return false;
    out.total_len = out.header_len + out.content_len;
    // Cannot fail, as the copy has already passed over the same bytes.
    r->skip(out.total_len);
    *e = out;
    return true;
}

}  // namespace sign
