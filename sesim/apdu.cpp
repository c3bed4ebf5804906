/*
 * Splits one command into its header, data field and expected answer length without copying the
 * data. The four header bytes are read first; the length bytes after them then choose between the
 * short and the extended forms. The result is built in a local Apdu, so the caller's structure
 * stays untouched when parsing fails.
 */
#include "sesim/apdu.h"

#include "common/byte_reader.h"

namespace sesim {

namespace {

// Body after the header: the four short and three extended cases of ISO 7816-4.
bool parse_body(brix::ByteReader* r, Apdu* a) {
    if (r->remaining() == 0) return true;  // case 1
    uint8_t b = 0;
    if (!r->get_u8(&b)) return false;
    if (r->remaining() == 0) {  // case 2 short
        a->has_le = true;
        a->le = b ? b : 256;
        return true;
    }
    if (b != 0) {  // case 3 or 4 short
        brix::ByteReader body(nullptr, 0);
        if (!r->get_bytes(&body, b)) return false;
        a->data = body.data();
        a->lc = b;
        if (r->remaining() == 0) return true;
        uint8_t le;
        if (!r->get_u8(&le) || r->remaining() != 0) return false;
        a->has_le = true;
        a->le = le ? le : 256;
        return true;
    }
    uint16_t n;
    // A zero first byte with more behind it opens the extended form. These two bytes are Le if the
    // command ends here, so 00 00 00 gives le 65536; otherwise they are Lc, which must not be 0.
    if (!r->get_u16(&n)) return false;
    if (r->remaining() == 0) {  // case 2 extended
        a->has_le = true;
        a->le = n ? n : 65536;
        return true;
    }
    if (n == 0) return false;
    brix::ByteReader body(nullptr, 0);
    if (!r->get_bytes(&body, n)) return false;
    a->data = body.data();
    a->lc = n;
    if (r->remaining() == 0) return true;  // case 3 extended
    uint16_t le;
    if (!r->get_u16(&le) || r->remaining() != 0) return false;
    a->has_le = true;
    a->le = le ? le : 65536;
    return true;
}

}  // namespace

bool parse_apdu(const uint8_t* cmd, size_t len, Apdu* out) {
    brix::ByteReader r(cmd, len);
    Apdu a;
    if (!r.get_u8(&a.cla) || !r.get_u8(&a.ins) || !r.get_u8(&a.p1) || !r.get_u8(&a.p2)) return false;
    if (!parse_body(&r, &a)) return false;
    a.raw = cmd;
    a.raw_len = len;
    *out = a;
    return true;
}

}  // namespace sesim
