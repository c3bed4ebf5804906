// Byte strings as sesim passes them between its transports, engine and applets.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sesim {

using Bytes = std::vector<uint8_t>;

// Parses hexadecimal text that must be made only of digit pairs (blanks allowed
// between bytes). Unlike the lenient project helper it refuses stray characters, so a
// typing error in a configuration is reported instead of silently changing the bytes.
bool parse_hex(const std::string& text, Bytes* out);

std::string to_hex(const Bytes& b);

inline bool starts_with(const Bytes& b, const Bytes& prefix) {
    return prefix.size() <= b.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

}  // namespace sesim
