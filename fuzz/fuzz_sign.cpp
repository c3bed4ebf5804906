// sign reads a certificate (PEM or DER) and a signature file that someone handed
// over. The first byte picks the reader: even for the certificate, odd for the
// signature text; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/byte_reader.h"
#include "tools/sign/certificate.h"
#include "tools/sign/der.h"
#include "tools/sign/pem.h"
#include "tools/sign/signature.h"

namespace {

sign::Bytes copy_of(const uint8_t* data, size_t size) {
    sign::Bytes b;
    if (!b.allocate(size)) __builtin_trap();
    if (size) std::memcpy(b.data.get(), data, size);
    return b;
}

// Every element at every depth lies inside its parent.
void walk(brix::ByteReader r, int depth) {
    sign::DerElement e;
    while (sign::der_read_element(&r, &e)) {
        if (e.header_len < 2 || e.header_len > 6 || e.total_len != e.header_len + e.content_len) __builtin_trap();
        if (depth < 8 && (e.tag & 0x20)) walk(brix::ByteReader(e.content(), e.content_len), depth + 1);
    }
}

// A signature as the signature file holds it: SEQUENCE { INTEGER, INTEGER }.
const uint8_t kSignature[] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* file = data + 1;
    const size_t n = size - 1;
    if (data[0] & 1) {
        sign::Bytes sig;
        if (sign::parse_signature(copy_of(file, n), &sig) && (sig.size == 0 || sig.begin()[0] != 0x30))
            __builtin_trap();
        return 0;
    }
    walk(brix::ByteReader(file, n), 0);
    sign::CertInput input;
    if (!sign::read_cert_input(copy_of(file, n), &input)) return 0;
    if (!input.pem && (input.der.size != n || std::memcmp(input.der.begin(), file, n) != 0)) __builtin_trap();
    sign::CertParts parts;
    if (!sign::walk_certificate(input.der.begin(), input.der.size, &parts)) return 0;
    const uint8_t* end = input.der.begin() + input.der.size;
    if (parts.tbs.start + parts.tbs.total_len > end || parts.algorithm.start + parts.algorithm.total_len > end)
        __builtin_trap();
    sign::Bytes rebuilt;
    if (!sign::rebuild_certificate(parts, kSignature, sizeof kSignature, &rebuilt)) return 0;
    sign::CertParts again;
    if (!sign::walk_certificate(rebuilt.begin(), rebuilt.size, &again)) __builtin_trap();
    if (!input.pem) return 0;
    // What sign writes back must read as the same certificate.
    sign::Bytes text;
    if (!sign::encode_pem(input.label, rebuilt.begin(), rebuilt.size, &text)) return 0;
    sign::CertInput reread;
    if (!sign::read_cert_input(copy_of(text.begin(), text.size), &reread) || reread.der.size != rebuilt.size ||
        std::memcmp(reread.der.begin(), rebuilt.begin(), rebuilt.size) != 0 || std::strcmp(reread.label, input.label))
        __builtin_trap();
    return 0;
}
