// Command APDUs (ISO 7816-4, short and extended lengths) and the status words sesim
// answers with.
#pragma once
#include <cstddef>
#include <cstdint>

#include "sesim/bytes.h"

namespace sesim {

enum : uint16_t {
    SW_OK = 0x9000,
    SW_WRONG_LENGTH = 0x6700,
    SW_SECURITY_NOT_SATISFIED = 0x6982,
    SW_PIN_BLOCKED = 0x6983,
    SW_CONDITIONS_NOT_SATISFIED = 0x6985,
    SW_WRONG_DATA = 0x6A80,
    SW_FILE_NOT_FOUND = 0x6A82,
    SW_WRONG_P1P2 = 0x6B00,
    SW_INS_NOT_SUPPORTED = 0x6D00,
    SW_CLA_NOT_SUPPORTED = 0x6E00,
};

enum : uint8_t {
    INS_SELECT = 0xA4,
    INS_GET_RESPONSE = 0xC0,
    INS_VERIFY = 0x20,
};

// A parsed command. `data` points into the caller's buffer and lives as long as it.
struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    const uint8_t* data = nullptr;
    size_t lc = 0;
    bool has_le = false;
    size_t le = 0;  // 1..65536 when has_le: an encoded 0 stands for the maximum
    const uint8_t* raw = nullptr;
    size_t raw_len = 0;
};

// False when the length bytes do not describe the command exactly (too short, Lc past
// the end, trailing bytes).
bool parse_apdu(const uint8_t* cmd, size_t len, Apdu* out);

inline void append_sw(Bytes* out, uint16_t sw) {
    out->push_back(static_cast<uint8_t>(sw >> 8));
    out->push_back(static_cast<uint8_t>(sw));
}

}  // namespace sesim
