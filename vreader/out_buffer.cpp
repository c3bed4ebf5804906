/*
 * Tests whether a result fits the caller's buffer and delivers it, passing the length back through
 * room.
 */
#include "vreader/out_buffer.h"

#include <cstdlib>
#include <cstring>

namespace brix::vreader {

bool out_fits(const void* buf, const DWORD* room, size_t len) {
    if (buf == nullptr) return true;
    if (room == nullptr) return false;
    return *room == SCARD_AUTOALLOCATE || *room >= len;
}

bool out_deliver(void* buf, DWORD* room, const void* data, size_t len) {
    if (room == nullptr) return false;
    if (buf == nullptr) {
        *room = static_cast<DWORD>(len);
        return true;
    }
    // Here buf is the address of the caller's pointer. This must precede the size test, which the
    // huge SCARD_AUTOALLOCATE value would pass as ample room.
    if (*room == SCARD_AUTOALLOCATE) {
        // malloc(0) may return null, which would look like a failure.
        void* mem = std::malloc(len > 0 ? len : 1);
        if (mem == nullptr) return false;
        std::memcpy(mem, data, len);
        *static_cast<void**>(buf) = mem;
        *room = static_cast<DWORD>(len);
        return true;
    }
    if (*room < len) {
        *room = static_cast<DWORD>(len);
        return false;
    }
    std::memcpy(buf, data, len);
    *room = static_cast<DWORD>(len);
    return true;
}

}  // namespace brix::vreader
