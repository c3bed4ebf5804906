// What the tools' tests share: a tool run as its own process (brix::test::run), a
// scratch folder that each test gets to itself (brix::test::TempDir), and bytes as
// text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace brix::test {

inline std::string bytes_str(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace brix::test
