// The check of the logo file "smartlogo.bmp" before it is decoded: every field of the
// file is a stranger's, so each length and count is tested against the bytes present.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brix {

struct BmpLogo {
    int width = 0;
    int height = 0;  // always positive; top-down files are flagged below
    bool top_down = false;
    size_t file_size = 0;  // the header's file size: the bytes that make the image
};

// Largest logo file read (bytes) and largest side (pixels).
constexpr size_t kBmpFileMax = 32u << 20;
constexpr int kBmpSideMax = 16384;

// Checks a whole BMP file image. Returns 0 with *out filled, or a negative code.
int bmp_check(const uint8_t* data, size_t size, BmpLogo* out);

// Reads a file in pieces of at most 32768 bytes, up to kBmpFileMax. Returns 0 or -1.
int bmp_read_file(const char* path, std::vector<uint8_t>* out);

}  // namespace brix
