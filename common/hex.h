// Hexadecimal text helpers shared by every program of the project.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brix {

// How strictly hexadecimal text is read. One reader serves both ways, so the two can
// differ only where the mode says they do.
enum class HexInput {
    // Nothing but pairs of digits (either case). For a peer's or an operator's text,
    // where a malformed field must be refused, never cut: PLIX commands, policy and
    // SEN files, the relay's APDUs, the answers that the plix tool shows.
    kStrict,
    // The same, with blanks (space, tab, CR, LF) allowed around and between byte pairs,
    // never inside one: file lines that write their bytes apart, "FF FF 00 00 80 CA 00 00"
    // as well as "FFFF0000 80CA0000".
    kStrictSpaced,
    // Pairs of digits wherever they stand, every other character skipped, a last lone
    // digit dropped, the text cut at the room (or its first zero byte). Only for text
    // that this program or its own module wrote, whose length the caller checks:
    // serial and remote answers ("9000\r\n", "OK ..."), recorded test vectors, keys
    // from the command line that must come out at an exact size.
    kLenient,
};

// Reads text into at most room bytes of out. Strict modes: false, with *len untouched
// and out possibly written, for any other character, a lone last digit or more than room
// bytes; empty text gives true and 0 bytes. Lenient: always true.
bool hex_parse(std::string_view text, HexInput mode, uint8_t* out, size_t room, size_t* len);

// HexInput::kLenient, giving the number of bytes stored (nullptr text: none).
size_t hex_to_bytes(const char* text, uint8_t* out, size_t room);
size_t hex_to_bytes(const std::string& text, uint8_t* out, size_t room);

// HexInput::kStrict.
bool hex_decode(std::string_view text, uint8_t* out, size_t room, size_t* len);

// HexInput::kStrictSpaced.
bool hex_decode_spaced(std::string_view text, uint8_t* out, size_t room, size_t* len);

enum class HexCase { kUpper, kLower };

// Two digits per byte, no separators, into out (2 * len chars, no zero added); returns
// the end of what was written. For the fixed buffers of the APDU lines.
char* hex_write(char* out, const uint8_t* data, size_t len, HexCase letters = HexCase::kUpper);

// The same, appended to a string.
void hex_append(std::string* out, const uint8_t* data, size_t len, HexCase letters = HexCase::kUpper);

// Two digits and a blank per byte, the last blank included: "3B 02 14 ". The traces
// and dumps that show bytes apart.
void hex_append_spaced(std::string* out, const uint8_t* data, size_t len);

// Upper-case hexadecimal, two digits per byte, no separators.
std::string bytes_to_hex(const uint8_t* data, size_t len);

// Value of one hexadecimal digit, or -1.
int hex_digit(char c);

}  // namespace brix
