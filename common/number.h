// Numbers written as text by people: in configuration files and on command lines.
#pragma once
#include <cstdint>
#include <string>

namespace brix {

// A decimal number (with an optional sign) that is the whole of text, as a 32-bit
// value. False when anything else is in text or the number does not fit.
bool parse_int32(const std::string& text, int32_t* out);

}  // namespace brix
