// ATRs come from whatever card or device sits in a reader.
#include <cstddef>
#include <cstdint>

#include "core/atr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brix::AtrInterface itf;
    brix::atr_parse(data, size, &itf);
    const uint8_t* hist = nullptr;
    size_t k = brix::atr_historical(data, size, &hist);
    if (k > 0 && (hist < data || hist + k > data + size)) __builtin_trap();
    return 0;
}
