#include "platform/term.h"

#include <unistd.h>

#include <cstdio>

namespace brix {

void set_terminal_title(const char* title) {
    if (!isatty(STDOUT_FILENO)) return;
    std::printf("\033]0;");
    // Control characters would end the sequence early or inject others.
    for (const char* p = title; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        std::putchar(c < 0x20 || c == 0x7f ? '?' : c);
    }
    std::printf("\007");
    std::fflush(stdout);
}

}  // namespace brix
