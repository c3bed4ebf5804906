// Builds DER test inputs from the encoding rules directly, independent of sign's code.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace brix::test {

inline std::string der_len(size_t n) {
    if (n < 0x80) return std::string(1, char(n));
    std::string bytes;
    for (size_t v = n; v; v >>= 8) bytes.insert(bytes.begin(), char(v & 0xFF));
    return std::string(1, char(0x80 | bytes.size())) + bytes;
}

inline std::string tlv(uint8_t tag, const std::string& content) {
    return std::string(1, char(tag)) + der_len(content.size()) + content;
}

inline std::string unhex(const std::string& hex) {
    std::string out;
    int high = -1;
    for (char c : hex) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) continue;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(char(high << 4 | d));
            high = -1;
        }
    }
    return out;
}

inline std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

// A SEQUENCE of exactly total bytes (header included), filled with a byte pattern.
inline std::string sequence_of_size(size_t total) {
    for (size_t header = 2; header <= 6; ++header) {
        if (total < header) break;
        size_t content = total - header;
        if (der_len(content).size() + 1 == header) return tlv(0x30, std::string(content, '\x5a'));
    }
    throw std::invalid_argument("no SEQUENCE has that size");
}

// A certificate shape: SEQUENCE { tbs, algorithm, BIT STRING { 00, sig } }.
inline std::string cert_der(const std::string& tbs, const std::string& alg, const std::string& sig) {
    return tlv(0x30, tbs + alg + tlv(0x03, std::string(1, '\0') + sig));
}

}  // namespace brix::test
