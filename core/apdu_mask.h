// What of a command APDU may be shown in a trace or a log. Commands that carry
// reference data (PINs and PUKs: VERIFY, CHANGE REFERENCE DATA, ENABLE and DISABLE
// VERIFICATION REQUIREMENT, RESET RETRY COUNTER, in their even and odd forms, in any
// class) show their header and Lc only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace brix {

// How many leading bytes of the command may be shown: len, or the header and Lc.
size_t apdu_shown_length(const uint8_t* cmd, size_t len);

// A command in hexadecimal text (other characters skipped, as the interpreter skips
// them) with every hexadecimal digit past the bytes that may be shown made '*'.
std::string mask_command_hex(const std::string& hex);

// PLIX text as it may be logged or shown. Each line (up to its line feed) is split into
// tokens as the interpreter splits it (blanks, carriage returns and line feeds); in an
// APDU command that carries reference data, the command's data and every hexadecimal
// digit of the tokens behind it become '*'. Nothing else changes, not even the length.
std::string mask_secrets(const std::string& text);

}  // namespace brix
