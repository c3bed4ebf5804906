// Independent values for vrell's tests: the openssl command line's answers, and
// small byte helpers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace brix::test {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string& hex);
std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const Bytes& b) {
    return to_hex(b.data(), b.size());
}

// The hexadecimal digits of an openssl kdf/mac answer ("AE:39:..." or "AE39...").
Bytes openssl_kdf(const std::string& args);

}  // namespace brix::test
