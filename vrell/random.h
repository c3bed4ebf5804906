// The one random generator of vrell: wolfCrypt's Hash-DRBG seeded by the OS. It
// serves every value a peer sees (hello random, session id, device challenge) and
// every ephemeral key.
#pragma once
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/random.h>

#include <cstddef>
#include <cstdint>

namespace vrell {

// nullptr when the generator could not be seeded.
WC_RNG* shared_rng();
// 0, or -1 when no random bytes could be drawn.
int random_bytes(uint8_t* out, size_t len);

}  // namespace vrell
