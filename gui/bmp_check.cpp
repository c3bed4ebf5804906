/*
 * Reads a BMP file into memory and checks its headers before a decoder sees them. bmp_check walks
 * the layout in file order, from the file header through the info header, sides and colour table
 * to the pixels, and each step relies on the bounds set by the earlier ones. A failed test returns
 * at once with a negative code, and *out is written only after the last test.
 */
#include "gui/bmp_check.h"

#include <cstdio>
#include <memory>

namespace brix {

namespace {

constexpr size_t kFileHeader = 14;
constexpr size_t kCoreHeader = 12;
constexpr size_t kInfoHeaderMin = 16;
constexpr uint32_t kRgb = 0;
constexpr uint32_t kBitfields = 3;

uint32_t le16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}
uint32_t le32(const uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

}  // namespace

int bmp_check(const uint8_t* data, size_t size, BmpLogo* out) {
    if (size < kFileHeader + kCoreHeader) return -1;
    if (data[0] != 'B' || data[1] != 'M') return -2;
    // The header's own file size becomes the limit for the later tests. It may be less than size,
    // which leaves trailing bytes out, but never more, so room stays inside the buffer.
    const size_t file_size = le32(data + 2);
    if (file_size < kFileHeader + kCoreHeader || file_size > size) return -3;
    const uint8_t* info = data + kFileHeader;
    const size_t room = file_size - kFileHeader;
    const size_t header = le32(info);
    if (header != kCoreHeader && header < kInfoHeaderMin) return -4;
    if (header > room) return -5;

    // Signed 64-bit sides let a height of -2147483648 be negated below without overflow.
    int64_t width, height;
    uint32_t bits, colours, entry, compression = kRgb;
    if (header == kCoreHeader) {
        width = le16(info + 4);
        height = le16(info + 6);
        bits = le16(info + 10);
        colours = 0;
        entry = 3;
    } else {
        width = static_cast<int32_t>(le32(info + 4));
        height = static_cast<int32_t>(le32(info + 8));
        bits = le16(info + 14);
        // A 16-byte header ends after the bit count, so these later fields are read only when the
        // header reaches past them.
        if (header >= 20) compression = le32(info + 16);
        colours = header >= 36 ? le32(info + 32) : 0;
        entry = 4;
    }
    bool top_down = false;
    if (height < 0) {
        height = -height;
        top_down = true;
    }
    if (width <= 0 || height <= 0 || width > kBmpSideMax || height > kBmpSideMax) return -6;

    size_t palette;
    switch (bits) {
        case 1:
        case 4:
        case 8:
            if (compression != kRgb) return -7;
            if (colours > (1u << bits)) return -8;
            // Zero colours means the full table: 8 bits give 256 entries, 1024 bytes at 4 bytes
            // each.
            palette = colours ? colours : (1u << bits);
            break;
        case 24:
            if (compression != kRgb) return -7;
            palette = 0;
            break;
        case 16:
        case 32:
            // True-colour pixels: no palette; bit fields carry three masks after a
            // 40-byte header, inside the longer ones.
            if (compression != kRgb && compression != kBitfields) return -7;
            palette = compression == kBitfields && header == 40 ? 3 : 0;
            entry = 4;
            break;
        default:
            return -9;
    }
    const size_t table_end = header + palette * entry;
    if (table_end > room) return -10;
    // Rows are padded to whole 4-byte units: 5 pixels of 24 bits are 120 bits, which take 16
    // bytes. The side limit keeps pixels within 2^30.
    const size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
    const size_t pixels = stride * static_cast<size_t>(height);
    // The pixel data starts where the header says, but never inside the colour table.
    size_t offset = le32(data + 10);
    if (offset < kFileHeader + table_end) return -11;
    // offset is compared first, so the subtraction cannot wrap below zero.
    if (offset > file_size || pixels > file_size - offset) return -12;

    out->width = static_cast<int>(width);
    out->height = static_cast<int>(height);
    out->top_down = top_down;
    out->file_size = file_size;
    return 0;
}

int bmp_read_file(const char* path, std::vector<uint8_t>* out) {
    out->clear();
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), std::fclose);
    if (!f) return -1;
    constexpr size_t kPiece = 32768;
    for (;;) {
        size_t at = out->size();
        if (at >= kBmpFileMax) return -1;
        out->resize(at + kPiece);
        size_t got = std::fread(out->data() + at, 1, kPiece, f.get());
        out->resize(at + got);
        if (got < kPiece) break;
    }
    // The loop ends on a short piece, which can mean end of file or a read error.
    return std::ferror(f.get()) ? -1 : 0;
}

}  // namespace brix
