// What of a command may reach a log or a console: the PIN-carrying commands show their
// header and Lc, however the PLIX line that carries them is written.
#include "core/apdu_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"

namespace {

// Stars replace the hex digits one for one, so a masked line keeps its length: in 0020008004
// 31323334 the five leading bytes stay and the four PIN bytes become eight stars. Separators and a
// NUL between digits stay in place. Two cases pin how Lc 00 is read: 00200080 000004 shows seven
// bytes because 0004 fits the data behind it, while in 00200080 00 3132333435 the next two bytes
// would mean 12594 with three bytes left, so five are shown.
TEST(ApduMask, PlixLines) {
    struct Case {
        const char* what;
        // Held as std::string because one case contains a NUL, where a C string would end.
        std::string line, shown;
    } cases[] = {
        {"blanks", "APDU 1 0020008004 31323334\r\n", "APDU 1 0020008004 ********\r\n"},
        {"data in the command", "APDU 1 002000800431323334\r\n", "APDU 1 0020008004********\r\n"},
        {"carriage returns", "APDU\r1\r0020000004 31323334\r\n", "APDU\r1\r0020000004 ********\r\n"},
        {"carriage returns only", "APDU\r1\r002000000431323334\r\n", "APDU\r1\r0020000004********\r\n"},
        {"several blanks and leading ones", "  APDU   1005    0024000108 3132333435363738  \r\n",
         "  APDU   1005    0024000108 ****************  \r\n"},
        {"lower-case hex", "APDU 1 002c0001083132333435363738\n", "APDU 1 002c000108****************\n"},
        {"odd VERIFY with a channel in the class", "APDU 1 032100800431323334\r\n", "APDU 1 0321008004********\r\n"},
        {"chained part in a further class", "APDU 1 5020008004313233\r\n", "APDU 1 5020008004******\r\n"},
        {"proprietary class", "APDU 1 802000800431323334\r\n", "APDU 1 8020008004********\r\n"},
        {"extended Lc", "APDU 1 00200080000004313233349000\r\n", "APDU 1 00200080000004************\r\n"},
        {"Lc 00 that is no extended Lc", "APDU 1 00200080003132333435\r\n", "APDU 1 0020008000**********\r\n"},
        {"odd number of digits", "APDU 1 00200080043132333\r\n", "APDU 1 0020008004*******\r\n"},
        {"separators inside the hex", "APDU 1 00:20:00:80:04:31:32:33:34\r\n", "APDU 1 00:20:00:80:04:**:**:**:**\r\n"},
        {"APPEND before the command", "APDU 1 APPEND 002000800431323334 APPEND\r\n",
         "APDU 1 APPEND 0020008004******** APPEND\r\n"},
        {"options keep their names", "APDU 1 002000800431323334 CONTINUE=9000 MORE=61\r\n",
         "APDU 1 0020008004******** CONTINUE=**** MORE=**\r\n"},
        {"a NUL inside the command", std::string("APDU 1 0020008004") + '\0' + "3132\r\n",
         std::string("APDU 1 0020008004") + '\0' + "****\r\n"},
        {"header only", "APDU 1 0020008000\r\n", "APDU 1 0020008000\r\n"},
        {"other commands stay", "APDU 1 80CA9F7F00 31323334\r\n", "APDU 1 80CA9F7F00 31323334\r\n"},
        {"a SELECT stays", "APDU 1 00A4040005A000000151\r\n", "APDU 1 00A4040005A000000151\r\n"},
        {"not an APDU command", "ECHO 002000800431323334\r\n", "ECHO 002000800431323334\r\n"},
        {"a tab makes no separator", "APDU\t1 002000800431323334\r\n", "APDU\t1 002000800431323334\r\n"},
        {"a grid frame of several lines", "BEGIN WINSCARD\r\nAPDU 1010 002000800431323334\r\nEND\r\n",
         "BEGIN WINSCARD\r\nAPDU 1010 0020008004********\r\nEND\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing the whole line also catches a mask that touches option names or neighbouring
        // lines.
        EXPECT_EQ(brix::mask_secrets(c.line), c.shown);
    }
}

// The shown length counts leading bytes and never exceeds the command: 2C alone gives 1, a bare
// header 4. An extended Lc is accepted when the data is really there: 0004 with four bytes gives
// 7, 0010 with three bytes falls back to 5. Commands without a PIN give their full length.
TEST(ApduMask, ShownLengthAndCommandText) {
    struct Case {
        const char* hex;
        size_t shown;
    } cases[] = {
        {"0020008004313233", 5},     {"00200080", 4},         {"002000800431", 5}, {"0024000000000431323334", 7},
        {"00240000000010313233", 5}, {"00A4040002A000", 7},   {"80CA9F7F00", 5},   {"2C", 1},
        {"0028000104313233", 5},     {"0026000104313233", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<uint8_t> b(64);
        // The conversion sees the full 64 bytes of room, then the vector shrinks to the bytes
        // written, so the length under test is the command's own.
        b.resize(brix::hex_to_bytes(c.hex, b.data(), b.size()));
        EXPECT_EQ(brix::apdu_shown_length(b.data(), b.size()), c.shown);
    }
    // This variant takes bare hex, without the APDU word and slot number.
    EXPECT_EQ(brix::mask_command_hex("002000800431323334"), "0020008004********");
    EXPECT_EQ(brix::mask_command_hex("80CA000000"), "80CA000000");
}

}  // namespace
