// The PLIX client reads the replies of whatever server it connected to: the status
// reading and the reading of the answer text of line number 1, into rooms of several
// sizes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "plixclient/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    int status = brix::plix_parse_reply(bytes, size, nullptr, 0);
    if (status != 0 && status != -1) __builtin_trap();
    for (size_t room : {size_t{1}, size_t{16}, brix::kPlixDataRoom}) {
        std::vector<char> text(room + 1, '\x7f');
        int n = brix::plix_parse_reply(bytes, size, text.data(), room);
        if (n < -1 || (n >= 0 && static_cast<size_t>(n) >= room)) __builtin_trap();
        if (text[room] != '\x7f') __builtin_trap();
        if (n >= 0 && (text[static_cast<size_t>(n)] != '\0' || std::memchr(text.data(), '\n', static_cast<size_t>(n))))
            __builtin_trap();
    }
    return 0;
}
