// Checks of a device whose peer is a VRELL application, over an open session:
// signing its public key with our signing key, and authenticating it against our
// CA key and a fresh challenge. ECDSA on secp256k1 with SHA-256.
#pragma once
#include "vrell/session.h"

namespace vrell {

// 1 signed, kDeviceAlreadySigned when the device keeps the signature it has, 0
// refused (a wrong answer, or a key that cannot sign), -1 transport failure.
constexpr int kDeviceAlreadySigned = 2;
int device_sign(ClientSession* s);
// 1 authenticated, 0 refused (not certified, "ERROR", a signature that does not
// verify), -1 transport failure.
int device_auth(ClientSession* s);

}  // namespace vrell
