// What a serial device sends back: lines assembled byte by byte (high-bit bytes
// dropped, over-long lines refused) and APDU answers decoded from them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "vreader/serial_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static brix::vreader::SerialLink link;
    link.start_line();
    size_t line_bytes = 0;
    for (size_t i = 0; i < size; ++i) {
        brix::vreader::LineResult done;
        if (!(data[i] & 0x80)) ++line_bytes;
        if (!link.take_byte(data[i], &done)) continue;
        const char* reply = link.reply();
        size_t len = link.reply_length();
        if (len >= brix::vreader::kReplyRoom || reply[len] != '\0') __builtin_trap();
        if (done == brix::vreader::LineResult::kTooLong) {
            if (len != 0 || line_bytes < brix::vreader::kReplyRoom) __builtin_trap();
        } else {
            if (len != line_bytes || reply[len - 1] != '\n') __builtin_trap();
            uint8_t rsp[258];
            for (size_t room : {size_t{2}, sizeof rsp}) {
                size_t got = 99999;
                int rc = brix::vreader::serial_decode_response(reply, len, rsp, room, &got);
                // A short room is told with the length it needs.
                const bool wrong = rc == 0    ? got > room || got > len / 2
                                   : rc == -2 ? got <= room || got > len / 2
                                              : got != 0;
                if (wrong) __builtin_trap();
            }
            link.reply_is("OK\r\n");
        }
        link.start_line();
        line_bytes = 0;
    }
    return 0;
}
