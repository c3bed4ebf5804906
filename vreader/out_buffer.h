// Handing results to a PC/SC caller under pcsc-lite's length rules: a null buffer
// asks for the length only, SCARD_AUTOALLOCATE asks the library for a buffer (freed
// with SCardFreeMemory), any other length is the room the caller has.
#pragma once
#include <PCSC/winscard.h>

#include <cstddef>

namespace brix::vreader {

// True when `len` bytes can be delivered into (buf, room).
bool out_fits(const void* buf, const DWORD* room, size_t len);

// Delivers `len` bytes and stores the length. When they do not fit, only the needed
// length is stored and false is returned; nothing is written to the buffer.
bool out_deliver(void* buf, DWORD* room, const void* data, size_t len);

// True when the caller asked for a library buffer.
inline bool out_autoallocate(const void* buf, const DWORD* room) {
    return buf != nullptr && room != nullptr && *room == SCARD_AUTOALLOCATE;
}

}  // namespace brix::vreader
