// Strict DER element headers: the only structure sign looks at. The elements it writes
// go through brix::ByteWriter::add_der.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/byte_reader.h"
#include "tools/sign/bytes.h"

namespace sign {

struct DerElement {
    uint8_t tag = 0;        // single-byte tags only
    size_t header_len = 0;  // 2 to 6
    size_t content_len = 0;
    size_t total_len = 0;  // header plus content
    const uint8_t* start = nullptr;
    const uint8_t* content() const { return start + header_len; }
};

// Takes one element off the front of r. Refuses indefinite, non-minimal and
// over-long lengths and any content that would run past r's end; r is left
// untouched then.
bool der_read_element(brix::ByteReader* r, DerElement* e);

}  // namespace sign
