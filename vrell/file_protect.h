// File protection: a file sealed with AES-128-GCM under key material that the peer
// hands out for a digest of the file's name and metadata. The ".bin" file holds the
// metadata and a zero byte, the ciphertext and the tag; name and metadata are
// authenticated.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vrell {

constexpr size_t kMaxFileEntries = 64;
constexpr size_t kMaxFileText = 1023;  // name or metadata

enum class FileAction { encrypt_r, decrypt_r, encrypt_h, decrypt_h };

struct FileEntry {
    std::string name;      // the plain file, or the ".bin" file to decrypt
    std::string metadata;  // as stored in the ".bin" file
    int key_index = 0;
    FileAction action = FileAction::encrypt_r;
};

// SHA-256 over name, metadata and a zero byte, as 64 upper-case hexadecimal digits;
// `marked` sets the top bit of bytes 0, 4, ..., 28.
std::string file_digest(const std::string& name, const std::string& metadata, bool marked);

// An entry and its request lines (each ending in CR LF). For encryption the stored
// metadata is `meta` followed by "~" and a fresh random token, so that no two
// encryptions share key and nonce even for the same name and metadata. For
// decryption the name must end in ".bin" and the metadata is read from the file.
// False (nothing created) on a bad name, unreadable file or metadata with blanks.
bool make_file_entry(const std::string& path, const std::string& meta, int key_index, FileAction action,
                     FileEntry* entry, std::vector<std::string>* lines);

// The key material in a peer's answer: exactly 64 hexadecimal digits and CR LF.
bool key_from_reply(const char* reply, size_t len, uint8_t material[32]);

// The 32-byte key material: nonce (bytes 0-11) and key (12-27). 0, or -1.
int file_encrypt(const FileEntry& e, const uint8_t material[32]);
int file_decrypt(const FileEntry& e, const uint8_t material[32]);

}  // namespace vrell
