#include "platform/term.h"

#include <unistd.h>

namespace brix {

std::string terminal_title_sequence(const char* title) {
    if (!isatty(STDOUT_FILENO)) return {};
    std::string out = "\033]0;";
    // Control characters would end the sequence early or inject others.
    for (const char* p = title; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    out += '\007';
    return out;
}

}  // namespace brix
