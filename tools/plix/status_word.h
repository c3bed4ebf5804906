// What a status word says, in the words of ISO/IEC 7816-4, for the verbose display.
#pragma once
#include <cstdint>
#include <string>

namespace plix {

// "normal processing", "file or application not found", "3 bytes still available"...;
// "" for a status word that the table does not know.
std::string status_word_meaning(uint8_t sw1, uint8_t sw2);

// 90 00 and 61 xx: the command was carried out.
inline bool status_word_success(uint8_t sw1, uint8_t sw2) {
    return (sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x61;
}

}  // namespace plix
