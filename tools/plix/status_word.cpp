/*
 * Turns the two bytes of a status word into a phrase for display. Values whose second byte is
 * itself a number are worded first, without the table. The others are looked up in kRows, where an
 * exact row wins over the general row of the same first byte. A pair that finds neither gives an
 * empty string.
 */
#include "tools/plix/status_word.h"

namespace plix {

namespace {

// kAny: the row stands for every SW2 of its SW1 that no exact row names.
constexpr int kAny = -1;

// sw2 is an int so that kAny, being negative, cannot equal a real second byte from 0 to 255.
struct SwRow {
    uint8_t sw1;
    int sw2;
    const char* meaning;
};

// Exact rows win wherever they stand, so order matters only between two kAny rows of one SW1,
// where the first counts. An SW1 without a kAny row, such as 0x90, gives "" for each SW2 not
// listed: 90 01 has no meaning here.
const SwRow kRows[] = {
    {0x90, 0x00, "normal processing"},
    {0x62, 0x00, "warning: no information given, non-volatile memory unchanged"},
    {0x62, 0x81, "warning: part of the returned data may be corrupted"},
    {0x62, 0x82, "warning: end of file or record reached before reading Ne bytes"},
    {0x62, 0x83, "warning: selected file deactivated"},
    {0x62, 0x84, "warning: file control information not formatted correctly"},
    {0x62, 0x85, "warning: selected file in termination state"},
    {0x62, 0x86, "warning: no input data available from a sensor"},
    {0x62, kAny, "warning: non-volatile memory unchanged"},
    {0x63, 0x00, "warning: no information given, non-volatile memory changed"},
    {0x63, 0x81, "warning: file filled up by the last write"},
    {0x63, kAny, "warning: non-volatile memory changed"},
    {0x64, 0x00, "execution error: non-volatile memory unchanged"},
    {0x64, 0x01, "execution error: immediate response required by the card"},
    {0x64, kAny, "execution error: non-volatile memory unchanged"},
    {0x65, 0x81, "execution error: memory failure"},
    {0x65, kAny, "execution error: non-volatile memory changed"},
    {0x66, kAny, "security-related issue"},
    {0x67, 0x00, "wrong length"},
    {0x67, kAny, "wrong length"},
    {0x68, 0x81, "logical channel not supported"},
    {0x68, 0x82, "secure messaging not supported"},
    {0x68, 0x83, "last command of the chain expected"},
    {0x68, 0x84, "command chaining not supported"},
    {0x68, kAny, "functions in CLA not supported"},
    {0x69, 0x81, "command incompatible with file structure"},
    {0x69, 0x82, "security status not satisfied"},
    {0x69, 0x83, "authentication method blocked"},
    {0x69, 0x84, "reference data not usable"},
    {0x69, 0x85, "conditions of use not satisfied"},
    {0x69, 0x86, "command not allowed (no current EF)"},
    {0x69, 0x87, "expected secure messaging data objects missing"},
    {0x69, 0x88, "incorrect secure messaging data objects"},
    {0x69, kAny, "command not allowed"},
    {0x6A, 0x80, "incorrect parameters in the command data field"},
    {0x6A, 0x81, "function not supported"},
    {0x6A, 0x82, "file or application not found"},
    {0x6A, 0x83, "record not found"},
    {0x6A, 0x84, "not enough memory space in the file"},
    {0x6A, 0x85, "Nc inconsistent with TLV structure"},
    {0x6A, 0x86, "incorrect parameters P1-P2"},
    {0x6A, 0x87, "Nc inconsistent with parameters P1-P2"},
    {0x6A, 0x88, "referenced data or reference data not found"},
    {0x6A, 0x89, "file already exists"},
    {0x6A, 0x8A, "DF name already exists"},
    {0x6A, kAny, "wrong parameters P1-P2"},
    {0x6B, kAny, "wrong parameters P1-P2"},
    {0x6D, kAny, "instruction code not supported or invalid"},
    {0x6E, kAny, "class not supported"},
    {0x6F, kAny, "no precise diagnosis"},
};

}  // namespace

std::string status_word_meaning(uint8_t sw1, uint8_t sw2) {
    // The rows whose meaning carries SW2 as a number.
    if (sw1 == 0x61) return std::to_string(sw2) + " bytes still available";
    // SW2 is shown in decimal: 6C 10 reads "wrong Le field: 16 bytes available".
    if (sw1 == 0x6C) return "wrong Le field: " + std::to_string(sw2) + " bytes available";
    // The high half of SW2 marks a counter and the low half holds it: 63 C2 gives counter 2. This
    // has to precede the table, whose kAny row for 0x63 would answer with the general warning.
    if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0)
        return "warning: counter " + std::to_string(sw2 & 0x0F) + " (tries left, for a verification)";
    // The general row is only remembered, since the loop must still see whether an exact row
    // follows. 6A 82 returns "file or application not found" at once; 6A 99 runs through the table
    // and ends with "wrong parameters P1-P2".
    const SwRow* fallback = nullptr;
    for (const SwRow& r : kRows) {
        if (r.sw1 != sw1) continue;
        if (r.sw2 == sw2) return r.meaning;
        if (r.sw2 == kAny && !fallback) fallback = &r;
    }
    return fallback ? fallback->meaning : "";
}

}  // namespace plix
