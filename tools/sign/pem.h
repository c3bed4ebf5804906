// The two forms of a certificate file: PEM text around Base64, or bare DER.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tools/sign/bytes.h"

namespace sign {

constexpr size_t kMaxLabel = 79;

struct CertInput {
    Bytes der;
    bool pem = false;
    char label[kMaxLabel + 1] = {};  // empty for DER input
};

// Takes the file content (with its trailing zero byte) and yields the DER bytes,
// decoding PEM when the text starts with a BEGIN line. Prints the reason and returns
// false when PEM input is malformed.
bool read_cert_input(Bytes file, CertInput* out);

// PEM text with CR LF line ends and 64-character Base64 lines. Prints the reason and
// returns false on failure.
bool encode_pem(const char* label, const uint8_t* der, size_t n, Bytes* out);

}  // namespace sign
