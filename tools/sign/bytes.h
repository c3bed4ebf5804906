// Owned byte buffers and a bounded writer: the certificate is rebuilt into a buffer
// sized in advance, and a write that would pass its end is refused instead of made.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

class ByteWriter {
public:
    ByteWriter(uint8_t* out, size_t room) : p_(out), room_(room) {}

    bool put_u8(uint8_t v) { return put_bytes(&v, 1); }
    bool put_bytes(const void* src, size_t n) {
        if (room_ - written_ < n) return false;
        if (n) std::memcpy(p_ + written_, src, n);
        written_ += n;
        return true;
    }
    bool put_text(const char* s) { return put_bytes(s, std::strlen(s)); }
    size_t written() const { return written_; }

private:
    uint8_t* p_;
    size_t room_;
    size_t written_ = 0;
};

}  // namespace sign
