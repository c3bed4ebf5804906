// Hexadecimal text helpers shared by every program of the project.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace brix {

// Pairs of hexadecimal digits into bytes; every other character is skipped and a
// last lone digit is dropped. Stops at `room` bytes so a long text never writes past
// the caller's buffer. Returns the number of bytes stored.
size_t hex_to_bytes(const char* text, uint8_t* out, size_t room);
size_t hex_to_bytes(const std::string& text, uint8_t* out, size_t room);

// Upper-case hexadecimal, two digits per byte, no separators.
std::string bytes_to_hex(const uint8_t* data, size_t len);

// Value of one hexadecimal digit, or -1.
int hex_digit(char c);

}  // namespace brix
