// Secure element names: the SEN files of the SEIDs bound to a slot, and the SEID
// bindings that identification finds by card and reader serial numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace brix {

struct ServerState;

// Sets the slot's SEN row from its ATR and the SEN files. Write mode with a SEN
// rewrites the files with sen and aid (aid may be nullptr); write mode without a SEN
// empties them; read mode takes what they say. 0, or -1 when the given SEN is longer
// than 15 characters, the AID longer than 32, or a file cannot be created.
int sen_file_step(ServerState& state, int reader, const char* sen, const char* aid, bool write);

// An AID text a SEN may carry: empty (the card's default application), or 1 to 16
// bytes as pairs of hexadecimal digits and nothing else (a one-byte AID switches the
// relay off for the slot).
bool sen_aid_text_valid(const char* aid);

// The SELECT, in hexadecimal text, by which the relay opens the application of a
// slot's AID text: "00A40400", Lc as two digits, the AID text. Empty for an empty AID
// text: the relay then selects nothing, and the card's default application answers.
std::string sen_select_text(const char* aid);

// Binds the SEIDs found for the slot's historical bytes (cardsn.txt, when
// use_sen_as_cardsn is set) and its reader serial number (readersn.txt).
void identification_bindings(ServerState& state, int reader, const uint8_t* hist, size_t hist_len);

}  // namespace brix
