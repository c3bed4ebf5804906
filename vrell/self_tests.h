// Built-in checks started from the command line: the identity-module exercise
// ("tttlsim") and the known-answer tests of the primitives ("ttcrypto").
#pragma once
#include <string>

#include "vrell/serial_im.h"

namespace vrell {

// Opens the module, asks for a binder and a derivation of one byte each and, for
// modules that relay APDUs, both label values and a signature with key 0; prints
// what it got. 0, or -1 after printing the failing step.
int im_self_test(SerialIm& im, int hw, const std::string& aid_hex, const std::string& pin);

// HMAC-SHA-256 against the seven cases of RFC 4231; prints both columns. 0 when all
// agree, -1 otherwise.
int hmac_self_test();

}  // namespace vrell
