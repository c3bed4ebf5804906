// UTF-8 as the outputs for people and parsers (JSON, the status page) must see it.
#pragma once
#include <cstddef>

namespace brix {

// Length of the valid UTF-8 sequence at p (at most left bytes, left > 0): 1 for ASCII,
// 0 when there is none (a stray byte, an overlong form, a surrogate, past U+10FFFF).
size_t utf8_sequence_length(const unsigned char* p, size_t left);

}  // namespace brix
