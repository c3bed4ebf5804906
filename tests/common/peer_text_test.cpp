#include "common/peer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every control character of a peer's text as \xNN of its bytes; printable ASCII and
// UTF-8 of the code points past the C1 controls as they are.
TEST(PeerText, ControlsAreEscapedAndTheRestKept) {
    const struct {
        const char* what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"printable ASCII", "alice A-z 0~!", "alice A-z 0~!"},
        {"line ends forge lines", "a\r\nPLIX session #9 opened", "a\\x0D\\x0APLIX session #9 opened"},
        {"every C0, tab and NUL too", std::string("\x00\x01\t\x1f", 4), "\\x00\\x01\\x09\\x1F"},
        {"ESC and its sequence", "\x1b[31mred", "\\x1B[31mred"},
        {"DEL", "a\x7f", "a\\x7F"},
        {"C1 in UTF-8: CSI, NEL, the first and the last", "\xc2\x9b\xc2\x85\xc2\x80\xc2\x9f",
         "\\xC2\\x9B\\xC2\\x85\\xC2\\x80\\xC2\\x9F"},
        {"raw C1 bytes",
         "a\x9b"
         "2J\x84",
         "a\\x9B2J\\x84"},
        {"other bytes that are no UTF-8", "\xff\xc3(\xe2\x82", "\\xFF\\xC3(\\xE2\\x82"},
        {"overlong and surrogate forms", "\xc1\x9b\xed\xa0\x80", "\\xC1\\x9B\\xED\\xA0\\x80"},
        {"valid UTF-8 past C1", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91",
         "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91"},
        {"a backslash, so that the text reads back one way", "a\\x1B", "a\\x5Cx1B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brix::escape_controls(c.text), c.shown) << c.what;
        // Nothing changes in text of one line when line ends may stay.
        if (c.text.find('\n') == std::string::npos) {
            EXPECT_EQ(brix::escape_controls_keep_lines(c.text), c.shown) << c.what;
        }
    }
}

// In text of several lines, LF and CR LF stay line ends; a lone CR, which would let
// the rest of a line overwrite its start on a terminal, does not.
TEST(PeerText, LineEndsStayWhereAsked) {
    EXPECT_EQ(brix::escape_controls_keep_lines("ECHO a\r\nECHO b\x1b\nc\rd\r\r\n"),
              "ECHO a\r\nECHO b\\x1B\nc\\x0Dd\\x0D\r\n");
    EXPECT_EQ(brix::escape_controls_keep_lines("end\r"), "end\\x0D");
}

}  // namespace
