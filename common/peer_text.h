// Text that a peer chose (a certificate's common name, a SEN or AID it named, a server
// name from a ClientHello, a reply of a server) on its way to a terminal or to a log
// that people read line by line: no byte of it may move the cursor, start an escape
// sequence or begin a line that the program did not write.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace brix {

// Length of the sequence at p (left > 0 bytes) that may reach a terminal as it is:
// 1 for printable ASCII (0x20-0x7E), 2-4 for valid UTF-8 of a code point past the C1
// controls. 0 for a control character: C0 (0x00-0x1F, tab and line ends included), DEL
// (0x7F), a C1 control written in UTF-8 (U+0080-U+009F, C2 80-C2 9F), and any byte that
// is no part of valid UTF-8 (a terminal in an 8-bit mode takes a raw 0x9B for CSI).
size_t printable_sequence_length(const unsigned char* p, size_t left);

// text with every byte of a control character as \xNN (two upper-case digits) and a
// backslash as \x5C, so that the result reads back one way; the rest unchanged.
std::string escape_controls(std::string_view text);

// The same for text of several lines of a program's own making (a script, a reply):
// each LF, with a CR right before it, stays the line end it is; every other control,
// a lone CR among them, is escaped.
std::string escape_controls_keep_lines(std::string_view text);

}  // namespace brix
