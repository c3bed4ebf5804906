// File protection builds its request lines from text it does not control: the
// metadata stored at the head of a ".bin" file that someone handed over, and the
// name and metadata of the command line. The first byte picks the source: even,
// the rest is the ".bin" file (then decrypted under a fixed key); odd, the rest is
// a name and the metadata, each ended by a zero byte. Every line must be one well-formed request.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vrell/file_protect.h"

namespace {

const std::string& scratch_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/fuzz-vrell-file-XXXXXX";
        return std::string(::mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    return dir;
}

// "b" or "h", the key index in two digits, a digest of 64 digits, CR LF; or "r",
// the key index, CR LF.
void check_lines(const std::vector<std::string>& lines, const vrell::FileEntry& e) {
    if (lines.empty() || lines.size() > 2 || e.metadata.size() > vrell::kMaxFileText) __builtin_trap();
    if (e.metadata.find('\0') != std::string::npos) __builtin_trap();
    for (const std::string& l : lines) {
        const size_t want = l[0] == 'r' ? 5 : 69;
        if (l.size() != want || l.compare(l.size() - 2, 2, "\r\n") != 0) __builtin_trap();
        if (l.find_first_of("\r\n") != l.size() - 2) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int key_index = data[0] >> 1;
    std::vector<std::string> lines;
    vrell::FileEntry e;
    if (data[0] % 2 == 0) {
        const std::string path = scratch_dir() + "/in.bin";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 0;
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
        if (vrell::make_file_entry(path, "", key_index, vrell::FileAction::decrypt_r, &e, &lines)) {
            check_lines(lines, e);
            const uint8_t material[32] = {};
            vrell::file_decrypt(e, material);
        }
        ::unlink(path.c_str());
        ::unlink((scratch_dir() + "/in").c_str());
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t zero = text.find('\0');
    // Both come from the command line: C strings, each ending at its zero byte.
    const std::string name = text.substr(0, zero);
    const std::string meta = zero == std::string::npos ? "" : std::string(text.c_str() + zero + 1);
    for (vrell::FileAction a : {vrell::FileAction::encrypt_r, vrell::FileAction::encrypt_h})
        if (vrell::make_file_entry(name, meta, key_index, a, &e, &lines)) {
            check_lines(lines, e);
            if (e.metadata.compare(0, meta.size(), meta) != 0 || meta.find_first_of(" \t\r\n") != std::string::npos)
                __builtin_trap();
        }
    return 0;
}
