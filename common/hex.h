// Hexadecimal text helpers shared by every program of the project.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brix {

// Pairs of hexadecimal digits into bytes; every other character is skipped and a
// last lone digit is dropped. Stops at `room` bytes so a long text never writes past
// the caller's buffer. Returns the number of bytes stored. Lenient: only for text that
// this program wrote itself; a peer's or an operator's text goes through hex_decode.
size_t hex_to_bytes(const char* text, uint8_t* out, size_t room);
size_t hex_to_bytes(const std::string& text, uint8_t* out, size_t room);

// Text that is nothing but pairs of hexadecimal digits (either case), decoded into out.
// False, with *len untouched and out possibly written, for any other character, a lone
// last digit, or more than room bytes: a malformed field is refused, never cut. Empty
// text gives true and 0 bytes.
bool hex_decode(std::string_view text, uint8_t* out, size_t room, size_t* len);

// The same, with blanks (space, tab, CR, LF) allowed around and between byte pairs,
// never inside one: file lines that write their bytes apart, "FF FF 00 00 80 CA 00 00"
// as well as "FFFF0000 80CA0000".
bool hex_decode_spaced(std::string_view text, uint8_t* out, size_t room, size_t* len);

// Upper-case hexadecimal, two digits per byte, no separators.
std::string bytes_to_hex(const uint8_t* data, size_t len);

// Value of one hexadecimal digit, or -1.
int hex_digit(char c);

}  // namespace brix
