// The status lines of a PLIX reply, "+006 001 9000" or "-908 001 POWERON SEID 7 system
// error": a sign, a three-digit code, the number of the script line answered ("%03d",
// more digits past 999) and, after one blank, the text. The server writes them; the
// client library and the plix tool read them here.
#pragma once
#include <string_view>

namespace brix {

enum class PlixLineCheck {
    // Exactly the shape above, from the first byte of a line given without its line
    // end. The plix tool shows each line and its fields to a person, so it takes none
    // that it would have to guess at.
    kExact,
    // The client library's reading, which only needs the sign, the number and the text
    // to get at one response: blanks and CRs may stand before and between the fields,
    // the code of a "+" line is not looked at, the number has 1 to 9 digits, and the
    // text ends at the first CR. A "-" line needs nothing after its code: the reply has
    // failed whatever follows, and the caller keeps the line for its message.
    kTolerant,
};

struct PlixReplyLine {
    char sign = 0;           // '+' or '-'
    int code = 0;            // the digits after the sign; 0 when they are not three (kTolerant)
    int number = -1;         // -1 on a "-" line read kTolerant, which may have none
    std::string_view text;   // empty when the line has none
    std::string_view whole;  // the line from its sign to its end (kTolerant: its first CR)
};

// False when line is not a status line under check; *out may be partly written then.
bool plix_parse_reply_line(std::string_view line, PlixLineCheck check, PlixReplyLine* out);

}  // namespace brix
