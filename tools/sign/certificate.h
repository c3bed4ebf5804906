// The certificate's outer structure: walked to find the parts that are kept, then
// rebuilt around a new signature.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tools/sign/bytes.h"
#include "tools/sign/der.h"

namespace sign {

struct CertParts {
    DerElement tbs;        // to-be-signed part, kept byte for byte
    DerElement algorithm;  // signature algorithm, kept byte for byte
};

// Checks that der is SEQUENCE { SEQUENCE, SEQUENCE, BIT STRING } and nothing else.
// Prints the first failed check and returns false.
bool walk_certificate(const uint8_t* der, size_t n, CertParts* parts);

// The new certificate: the kept parts and a BIT STRING holding sig. Prints the
// reason and returns false on failure.
bool rebuild_certificate(const CertParts& parts, const uint8_t* sig, size_t sig_len, Bytes* out);

}  // namespace sign
