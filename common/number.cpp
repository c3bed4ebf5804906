#include "common/number.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace brix {

bool parse_int32(const std::string& text, int32_t* out) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    // The whole token: "600s" is not 600.
    if (end == s || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

}  // namespace brix
