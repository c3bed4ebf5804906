/*
 * Turns hexadecimal text into signature bytes in two passes: the first drops separators, the
 * second joins digit pairs. The result is then read as a DER element, so that damaged or cut-off
 * text is refused before it reaches a certificate. On failure the output buffer may already hold
 * partial data and must not be used.
 */
#include "tools/sign/signature.h"

#include <cstdio>

#include "common/hex.h"
#include "tools/sign/der.h"

namespace sign {

namespace {

bool is_dropped(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ':';
}

}  // namespace

bool parse_signature(const Bytes& file, Bytes* sig) {
    Bytes digits;
    if (!digits.allocate(file.size)) {
        std::fprintf(stderr, "ERROR: out of memory\n");
        return false;
    }
    size_t n = 0;
    for (size_t i = 0; i < file.size; ++i) {
        if (!is_dropped(file.begin()[i])) digits.data.get()[n++] = file.begin()[i];
    }
    const uint8_t* hex = digits.begin();
    // Tested after the separators are gone, so leading blanks do not hide the prefix.
    if (n > 1 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) {
        hex += 2;
        n -= 2;
    }
    // Checked after the prefix is removed: "0x" alone leaves no digits and is refused.
    if (n == 0 || n % 2 != 0) {
        std::fprintf(stderr, "ERROR: signature hex length is invalid\n");
        return false;
    }
    if (!sig->allocate(n / 2)) {
        std::fprintf(stderr, "ERROR: out of memory\n");
        return false;
    }
    for (size_t i = 0; i < sig->size; ++i) {
        int high = brix::hex_digit(static_cast<char>(hex[2 * i]));
        int low = brix::hex_digit(static_cast<char>(hex[2 * i + 1]));
        if (high < 0 || low < 0) {
            std::fprintf(stderr, "ERROR: signature contains non-hexadecimal characters\n");
            return false;
        }
        // The digits 4 and 5 give 4 << 4 | 5 = 0x45.
        sig->data.get()[i] = static_cast<uint8_t>(high << 4 | low);
    }
    if (sig->size < 2 || sig->begin()[0] != 0x30) {
        std::fprintf(stderr, "ERROR: ECDSA signature must be ASN.1 DER and start with 30\n");
        return false;
    }
    brix::ByteReader r(sig->begin(), sig->size);
    DerElement e;
    // The element must fill the buffer exactly: 30 45 announces 69 content bytes, so 71 bytes are
    // required.
    if (!der_read_element(&r, &e) || e.tag != 0x30 || e.total_len != sig->size) {
        std::fprintf(stderr, "ERROR: invalid DER ECDSA signature\n");
        return false;
    }
    return true;
}

}  // namespace sign
