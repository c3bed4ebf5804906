#include "vrell/dump.h"

#include <cstdio>
#include <string>

#include "common/hex.h"

namespace vrell {

void print_dump(const char* name, const uint8_t* p, size_t n) {
    // One write, so that a dump stays whole beside another thread's output.
    std::string text = std::string(name) + " \n";
    for (size_t at = 0; at < n; at += 32) {
        brix::hex_append(&text, p + at, n - at < 32 ? n - at : 32);
        text += '\n';
    }
    std::fputs(text.c_str(), stdout);
}

}  // namespace vrell
