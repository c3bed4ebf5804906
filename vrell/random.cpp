/*
 * Keeps one process-wide generator that is seeded on the first request; a failed seeding is
 * remembered, so every later draw fails as well.
 */
#include "vrell/random.h"

namespace vrell {
namespace {

struct Rng {
    WC_RNG rng;
    bool ok;
    Rng() : ok(wc_InitRng(&rng) == 0) {}
    ~Rng() {
        if (ok) wc_FreeRng(&rng);
    }
};

}  // namespace

WC_RNG* shared_rng() {
    static Rng r;
    return r.ok ? &r.rng : nullptr;
}

int random_bytes(uint8_t* out, size_t len) {
    WC_RNG* rng = shared_rng();
    if (rng == nullptr || wc_RNG_GenerateBlock(rng, out, static_cast<word32>(len)) != 0) return -1;
    return 0;
}

}  // namespace vrell
