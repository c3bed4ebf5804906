// The hexadecimal dump of the self-tests and the server's handshake trace.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vrell {

// The name and a blank on a line of their own, then the bytes as "%02X" in lines of
// 32 bytes, the last line shorter.
void print_dump(const char* name, const uint8_t* p, size_t n);

}  // namespace vrell
