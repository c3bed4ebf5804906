#include "tools/sign/certificate.h"

#include <cstdio>

#include "common/byte_writer.h"

namespace sign {

bool walk_certificate(const uint8_t* der, size_t n, CertParts* parts) {
    brix::ByteReader whole(der, n);
    DerElement top;
    if (!der_read_element(&whole, &top) || top.tag != 0x30) {
        std::fprintf(stderr, "ERROR: top-level object is not a DER SEQUENCE\n");
        return false;
    }
    // The reader already refuses content that runs past the end, so a difference here means that
    // bytes follow the SEQUENCE.
    if (top.total_len != n) {
        std::fprintf(stderr, "ERROR: trailing data after top-level DER SEQUENCE\n");
        return false;
    }
    brix::ByteReader content(top.content(), top.content_len);
    if (!der_read_element(&content, &parts->tbs) || parts->tbs.tag != 0x30) {
        std::fprintf(stderr, "ERROR: first element is not a SEQUENCE\n");
        return false;
    }
    if (!der_read_element(&content, &parts->algorithm) || parts->algorithm.tag != 0x30) {
        std::fprintf(stderr, "ERROR: second element is not an AlgorithmIdentifier SEQUENCE\n");
        return false;
    }
    // Read only to check its tag and to move past it; the old signature is not passed on.
    DerElement old_sig;
    if (!der_read_element(&content, &old_sig) || old_sig.tag != 0x03) {
        std::fprintf(stderr, "ERROR: third element is not a BIT STRING signature\n");
        return false;
    }
    if (content.remaining() != 0) {
        std::fprintf(stderr, "ERROR: unexpected elements after signature\n");
        return false;
    }
    return true;
}

bool rebuild_certificate(const CertParts& parts, const uint8_t* sig, size_t sig_len, Bytes* out) {
    constexpr uint64_t kMax32 = 0xFFFFFFFFu;
    if (sig_len >= kMax32) {
        std::fprintf(stderr, "ERROR: signature is too large\n");
        return false;
    }
    // The BIT STRING content: one byte for the unused-bit count, then the signature.
    uint32_t bits_len = static_cast<uint32_t>(sig_len + 1);
    uint64_t content =
        uint64_t(parts.tbs.total_len) + parts.algorithm.total_len + 1 + brix::der_length_size(bits_len) + bits_len;
    if (parts.tbs.total_len > kMax32 || parts.algorithm.total_len > kMax32 || content > kMax32) {
        std::fprintf(stderr, "ERROR: size overflow\n");
        return false;
    }
    uint32_t c = static_cast<uint32_t>(content);
    size_t total = 1 + brix::der_length_size(c) + size_t(c);
    if (!out->allocate(total)) {
        std::fprintf(stderr, "ERROR: out of memory\n");
        return false;
    }
    const uint8_t zero_unused_bits = 0x00;
    brix::ByteWriter w(out->data.get(), out->size);
    brix::ByteWriter cert, bits;
    bool ok = w.add_der(0x30, &cert) && cert.add_bytes(parts.tbs.start, parts.tbs.total_len) &&
              cert.add_bytes(parts.algorithm.start, parts.algorithm.total_len) && cert.add_der(0x03, &bits) &&
              bits.add_u8(zero_unused_bits) && bits.add_bytes(sig, sig_len) && bits.close() && cert.close();
    if (!ok || w.written() != total) {
        std::fprintf(stderr, "ERROR: internal DER construction error\n");
        return false;
    }
    return true;
}

}  // namespace sign
