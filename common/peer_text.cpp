#include "common/peer_text.h"

#include "common/hex.h"
#include "common/utf8.h"

namespace brix {

size_t printable_sequence_length(const unsigned char* p, size_t left) {
    if (p[0] < 0x80) return p[0] >= 0x20 && p[0] != 0x7F ? 1 : 0;
    const size_t n = utf8_sequence_length(p, left);
    if (n == 2 && p[0] == 0xC2 && p[1] <= 0x9F) return 0;  // U+0080-U+009F
    return n;
}

namespace {

void append_escaped(std::string* out, unsigned char b) {
    out->append("\\x");
    hex_append(out, &b, 1);
}

std::string escape(std::string_view text, bool keep_lines) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < size;) {
        const size_t n = printable_sequence_length(p + i, size - i);
        // A peer's literal \x0A becomes \x5Cx0A, so it can't be mistaken for an escaped line feed.
        if (n > 0 && p[i] != '\\') {
            out.append(text.data() + i, n);
            i += n;
            continue;
        }
        const bool line_end = p[i] == '\n' || (p[i] == '\r' && i + 1 < size && p[i + 1] == '\n');
        if (keep_lines && line_end)
            out.push_back(static_cast<char>(p[i]));
        else
            append_escaped(&out, p[i]);
        // Only one byte is consumed: after C2 9B gives \xC2, the 9B left alone is invalid UTF-8
        // and is escaped in turn.
        ++i;
    }
    return out;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    return escape(text, false);
}

std::string escape_controls_keep_lines(std::string_view text) {
    return escape(text, true);
}

}  // namespace brix
