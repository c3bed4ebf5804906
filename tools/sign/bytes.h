// Owned byte buffers: the certificate is rebuilt into a buffer sized in advance, through
// brix::ByteWriter, which refuses a write that would pass its end instead of making it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace sign {

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

// malloc-backed so that a failed allocation is a result, not an exception.
struct Bytes {
    std::unique_ptr<uint8_t, FreeDeleter> data;
    size_t size = 0;

    // Room for n bytes plus a zero byte after them, so text can be scanned as a string.
    bool allocate(size_t n) {
        if (n == SIZE_MAX) return false;
        data.reset(static_cast<uint8_t*>(std::malloc(n + 1)));
        if (!data) return false;
        data.get()[n] = 0;
        size = n;
        return true;
    }
    const uint8_t* begin() const { return data.get(); }
};

}  // namespace sign
