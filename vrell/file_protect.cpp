/*
 * Encrypts and decrypts whole files with AES-128-GCM under key material that arrives as a reply in
 * the session. make_file_entry comes first: it fixes the metadata and produces the command lines
 * whose digest covers the plain file's name and that metadata. When the reply has come,
 * key_from_reply decodes it and file_encrypt or file_decrypt uses the bytes. The same name and
 * metadata are authenticated as additional data, so a renamed file or altered metadata makes
 * decryption fail.
 */
#include "vrell/file_protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/hex.h"
#include "vrell/key_schedule.h"
#include "vrell/random.h"

namespace vrell {
namespace {

constexpr size_t kTag = 16;
constexpr size_t kToken = 8;
// Files are read whole; 4 GiB and more are refused (GCM lengths are 32-bit here).
constexpr uint64_t kMaxFile = 0xFFFFFFFFull;

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

bool is_bin(const std::string& path) {
    // At least one character must come before the suffix: "a.bin" opens to "a", while ".bin" alone
    // would leave an empty name.
    return path.size() >= 5 && path.compare(path.size() - 4, 4, ".bin") == 0;
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f || std::fseek(f.get(), 0, SEEK_END) != 0) return false;
    long size = std::ftell(f.get());
    if (size < 0 || static_cast<uint64_t>(size) >= kMaxFile || std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
    out->resize(static_cast<size_t>(size));
    return size == 0 || std::fread(out->data(), 1, out->size(), f.get()) == out->size();
}

// Created or replaced, readable by its owner only whatever the umask or the mode of
// the file it replaces: it holds a plaintext, or what a key of the peer protects.
bool write_file(const std::string& path, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
    // The mode given to open applies only when the file is created. An existing file keeps its old
    // mode until the fchmod below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    File f(::fdopen(fd, "wb"));
    // Until fdopen succeeds nothing owns the descriptor, so it is closed by hand; afterwards the
    // File closes it.
    if (!f) {
        ::close(fd);
        return false;
    }
    // The permissions are narrowed before the first byte is written. The flush is part of the
    // result because a full disk may show up only when the buffer is written out.
    return ::fchmod(fd, 0600) == 0 && (alen == 0 || std::fwrite(a, 1, alen, f.get()) == alen) &&
           (blen == 0 || std::fwrite(b, 1, blen, f.get()) == blen) && std::fflush(f.get()) == 0;
}

// The metadata of a ".bin" file: up to its zero byte within the first 1024 bytes.
bool read_metadata(const std::string& path, std::string* meta) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    // One byte more than the longest metadata leaves room for its zero. A file without a zero in
    // that range is not taken as one of ours.
    char buf[kMaxFileText + 1];
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    const void* zero = std::memchr(buf, 0, n);
    if (!zero) return false;
    meta->assign(buf, static_cast<size_t>(static_cast<const char*>(zero) - buf));
    return true;
}

// The digest sent to the peer and the GCM additional data are both built here, so a change of
// layout affects both and leaves existing files unreadable.
std::vector<uint8_t> aad_of(const std::string& plain_name, const std::string& meta) {
    std::vector<uint8_t> aad(plain_name.begin(), plain_name.end());
    aad.insert(aad.end(), meta.begin(), meta.end());
    aad.push_back(0);
    return aad;
}

bool has_blank(const std::string& s) {
    return s.find_first_of(" \t\r\n") != std::string::npos;
}

}  // namespace

std::string file_digest(const std::string& name, const std::string& metadata, bool marked) {
    std::vector<uint8_t> in = aad_of(name, metadata);
    uint8_t d[kHashLen];
    sha256(in.data(), in.size(), d);
    // Marking sets the top bit of bytes 0, 4, 8 and so on up to 28, so a byte 1F becomes 9F.
    if (marked)
        for (size_t i = 0; i < kHashLen; i += 4) d[i] |= 0x80;
    return brix::bytes_to_hex(d, kHashLen);
}

bool make_file_entry(const std::string& path, const std::string& meta, int key_index, FileAction action,
                     FileEntry* entry, std::vector<std::string>* lines) {
    bool decrypt = action == FileAction::decrypt_r || action == FileAction::decrypt_h;
    if (path.empty() || path.size() > kMaxFileText || key_index < 0 || key_index > 255) return false;
    FileEntry e;
    e.name = path;
    e.key_index = key_index;
    e.action = action;
    std::string plain = path;
    // Decryption takes the metadata from the file itself and drops the suffix, which gives the
    // same digest input as when the file was encrypted.
    if (decrypt) {
        if (!is_bin(path) || !read_metadata(path, &e.metadata)) return false;
        plain = path.substr(0, path.size() - 4);
    } else {
        uint8_t token[kToken];
        if (has_blank(meta) || meta.size() + 1 + 2 * kToken > kMaxFileText || random_bytes(token, sizeof token) != 0)
            return false;
        // The random token makes the metadata, and with it the digest, differ each time the same
        // file is encrypted. The limit above counts the "~" and the token's 16 digits.
        e.metadata = meta + "~" + brix::bytes_to_hex(token, sizeof token);
    }
    char xx[3];
    std::snprintf(xx, sizeof xx, "%2.2X", static_cast<unsigned>(key_index));
    lines->clear();
    // For key index 10 the "r" kinds send "b0A" with the marked digest and then "r0A", whose reply
    // should be the key. The "h" kinds send the digest and ask for the key in a single line.
    if (action == FileAction::encrypt_r || action == FileAction::decrypt_r) {
        lines->push_back("b" + std::string(xx) + file_digest(plain, e.metadata, true) + "\r\n");
        lines->push_back("r" + std::string(xx) + "\r\n");
    } else {
        lines->push_back("h" + std::string(xx) + file_digest(plain, e.metadata, false) + "\r\n");
    }
    *entry = std::move(e);
    return true;
}

bool key_from_reply(const char* reply, size_t len, uint8_t material[32]) {
    // The 66 characters are 64 digits and CR LF. Each digit is checked, so an error text of the
    // same length is not decoded as a key.
    if (len != 66 || reply[64] != '\r' || reply[65] != '\n') return false;
    for (size_t i = 0; i < 64; ++i)
        if (brix::hex_digit(reply[i]) < 0) return false;
    return brix::hex_to_bytes(std::string(reply, 64), material, 32) == 32;
}

int file_encrypt(const FileEntry& e, const uint8_t material[32]) {
    std::vector<uint8_t> plain;
    if (!read_file(e.name, &plain)) return -1;
    std::vector<uint8_t> aad = aad_of(e.name, e.metadata), out(plain.size());
    uint8_t tag[kTag];
    Aes aes;
    if (wc_AesInit(&aes, nullptr, INVALID_DEVID) != 0) return -1;
    // Bytes 0 to 11 of the material are the nonce and bytes 12 to 27 the AES key; the last four
    // are not used.
    int rc = wc_AesGcmSetKey(&aes, material + 12, 16);
    if (rc == 0)
        rc = wc_AesGcmEncrypt(&aes, out.data(), plain.data(), static_cast<word32>(plain.size()), material, 12, tag,
                              kTag, aad.data(), static_cast<word32>(aad.size()));
    wc_AesFree(&aes);
    wipe(plain.data(), plain.size());
    if (rc != 0) return -1;
    std::string bin = e.name + ".bin";
    // The tag follows the ciphertext directly, so the file is the metadata, its zero byte, the
    // ciphertext and 16 bytes of tag.
    std::vector<uint8_t> body(out);
    body.insert(body.end(), tag, tag + kTag);
    std::printf("file %s ", e.name.c_str());
    if (!write_file(bin, reinterpret_cast<const uint8_t*>(e.metadata.c_str()), e.metadata.size() + 1, body.data(),
                    body.size()))
        return -1;
    std::printf("has been encrypted in %s\n", bin.c_str());
    std::printf("metadata: %s\n", e.metadata.c_str());
    return 0;
}

int file_decrypt(const FileEntry& e, const uint8_t material[32]) {
    if (!is_bin(e.name)) return -1;
    std::vector<uint8_t> all;
    if (!read_file(e.name, &all)) return -1;
    size_t head = e.metadata.size() + 1;
    // The file is read again here, possibly long after the entry was made, so its metadata must
    // still be what the key was requested for. The size test also keeps the subtraction below from
    // wrapping.
    if (all.size() < head + kTag || std::memcmp(all.data(), e.metadata.c_str(), head) != 0) return -1;
    std::string plain_name = e.name.substr(0, e.name.size() - 4);
    std::vector<uint8_t> aad = aad_of(plain_name, e.metadata);
    // With 20 characters of metadata, a 137-byte file holds 137 - 21 - 16 = 100 bytes of
    // ciphertext.
    size_t clen = all.size() - head - kTag;
    std::vector<uint8_t> out(clen);
    Aes aes;
    if (wc_AesInit(&aes, nullptr, INVALID_DEVID) != 0) return -1;
    int rc = wc_AesGcmSetKey(&aes, material + 12, 16);
    if (rc == 0)
        rc = wc_AesGcmDecrypt(&aes, out.data(), all.data() + head, static_cast<word32>(clen), material, 12,
                              all.data() + head + clen, kTag, aad.data(), static_cast<word32>(aad.size()));
    wc_AesFree(&aes);
    // The plain file is written only after the tag has verified, so a wrong key or a damaged file
    // leaves an existing plain file untouched.
    if (rc != 0) {
        std::printf("Decryption error for file %s !!!\n", e.name.c_str());
        return -1;
    }
    std::printf("file %s ", e.name.c_str());
    bool ok = write_file(plain_name, out.data(), out.size(), nullptr, 0);
    wipe(out.data(), out.size());
    if (!ok) return -1;
    std::printf("has been decrypted in %s\n", plain_name.c_str());
    std::printf("metadata: %s\n", e.metadata.c_str());
    return 0;
}

}  // namespace vrell
