#include "plix/log_mask.h"

#include <cstdint>

#include "common/hex.h"

namespace brix {

std::string mask_secrets(const std::string& line) {
    size_t p = line.find_first_not_of(' ');
    if (p == std::string::npos || line.compare(p, 5, "APDU ") != 0) return line;
    // The third token is the command in hexadecimal.
    size_t seid = line.find_first_not_of(' ', p + 5);
    if (seid == std::string::npos) return line;
    size_t cmd = line.find_first_not_of(' ', line.find(' ', seid));
    if (cmd == std::string::npos || line.find(' ', seid) == std::string::npos) return line;
    size_t cmd_end = line.find_first_of(" \r\n", cmd);
    if (cmd_end == std::string::npos) cmd_end = line.size();
    uint8_t head[2];
    if (hex_to_bytes(line.substr(cmd, cmd_end - cmd), head, sizeof head) < 2) return line;
    uint8_t ins = head[1];
    if (ins != 0x20 && ins != 0x24 && ins != 0x2C) return line;
    // Keep the header and Lc (five bytes), mask every digit after them.
    std::string out = line;
    int digits = 0;
    for (size_t i = cmd; i < cmd_end; ++i) {
        if (hex_digit(out[i]) < 0) continue;
        if (++digits > 10) out[i] = '*';
    }
    return out;
}

}  // namespace brix
