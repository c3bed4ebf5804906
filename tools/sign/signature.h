// The signature file: hexadecimal text of a DER-encoded ECDSA signature.
#pragma once
#include "tools/sign/bytes.h"

namespace sign {

// Decodes the file text (white space and colons ignored, an optional 0x in front)
// and checks that it is one DER SEQUENCE. Prints the reason and returns false.
bool parse_signature(const Bytes& file, Bytes* sig);

}  // namespace sign
