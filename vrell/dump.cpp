#include "vrell/dump.h"

#include <cstdio>
#include <string>

namespace vrell {

void print_dump(const char* name, const uint8_t* p, size_t n) {
    // One write, so that a dump stays whole beside another thread's output.
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text = std::string(name) + " \n";
    for (size_t i = 0; i < n; ++i) {
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 0x0F];
        if (i % 32 == 31 || i + 1 == n) text += '\n';
    }
    std::fputs(text.c_str(), stdout);
}

}  // namespace vrell
