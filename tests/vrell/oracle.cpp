/*
 * Turns hexadecimal text into bytes and back, and runs the openssl command through the shell,
 * reading the digits it prints as the expected value for a test.
 */
#include "tests/vrell/oracle.h"

#include <cstdio>

#include "tests/support/process.h"

namespace brix::test {

Bytes from_hex(const std::string& hex) {
    Bytes b;
    int hi = -1;
    for (char c : hex) {
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        // Separators are skipped without losing a waiting high digit, so "AE:39" gives the bytes
        // AE and 39. An odd last digit is dropped.
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            b.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return b;
}

std::string to_hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

Bytes openssl_kdf(const std::string& args) {
    return from_hex(brix::test::shell("openssl " + args + " 2>/dev/null"));
}

}  // namespace brix::test
