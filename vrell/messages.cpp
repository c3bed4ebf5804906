/*
 * Parses three server handshake messages with bounded readers, nested from record to message to
 * field. At each level the type and length are checked and nothing may be left over, so a single
 * trailing byte fails the parse. Parsing stops at the first mismatch, and the caller learns only
 * true or false, plus the server's point from read_server_hello.
 */
#include "vrell/messages.h"

#include <cstring>

#include "common/byte_reader.h"
#include "vrell/key_schedule.h"

namespace vrell {

using brix::ByteReader;

bool read_server_hello(const uint8_t* record, size_t len, uint32_t suite, const uint8_t session_id[32],
                       ServerHelloView* out) {
    ByteReader rec(record, len);
    uint8_t type, major, minor;
    ByteReader body(nullptr, 0);
    if (!rec.get_u8(&type) || type != 0x16 || !rec.get_u8(&major) || major != 0x03 || !rec.get_u8(&minor) ||
        !rec.get_u16_prefixed(&body) || rec.remaining() != 0)
        return false;
    uint8_t msg_type;
    uint32_t msg_len;
    uint16_t version, cipher;
    uint8_t compression;
    ByteReader sh(nullptr, 0), sid(nullptr, 0), exts(nullptr, 0);
    if (!body.get_u8(&msg_type) || msg_type != 0x02 || !body.get_u24(&msg_len) || !body.get_bytes(&sh, msg_len) ||
        body.remaining() != 0)
        return false;
    // The order of these conditions is the parse order: each call moves sh forward, so swapping
    // two of them would read the wrong bytes. The 32 skipped bytes are the server random. The
    // session ID's length is checked before equal_ct reads 32 bytes of it.
    if (!sh.get_u16(&version) || version != 0x0303 || !sh.skip(32) || !sh.get_u8_prefixed(&sid) ||
        sid.remaining() != 32 || !equal_ct(sid.data(), session_id, 32) || !sh.get_u16(&cipher) || cipher != suite ||
        !sh.get_u8(&compression) || compression != 0 || !sh.get_u16_prefixed(&exts) || sh.remaining() != 0)
        return false;
    // Each flag does two jobs: it rejects a repeated extension, and the final return needs all
    // three. Extensions of other types are skipped.
    bool psk = false, versions = false, share = false;
    while (exts.remaining() > 0) {
        uint16_t ext_type;
        ByteReader ext(nullptr, 0);
        if (!exts.get_u16(&ext_type) || !exts.get_u16_prefixed(&ext)) return false;
        uint16_t v;
        switch (ext_type) {
            case 0x0029:
                if (psk || !ext.get_u16(&v) || v != 0 || ext.remaining() != 0) return false;
                psk = true;
                break;
            case 0x002B:
                if (versions || !ext.get_u16(&v) || v != 0x0304 || ext.remaining() != 0) return false;
                versions = true;
                break;
            case 0x0033: {
                ByteReader key(nullptr, 0);
                if (share || !ext.get_u16(&v) || v != 0x0017 || !ext.get_u16_prefixed(&key) || key.remaining() != 65 ||
                    ext.remaining() != 0 || key.data()[0] != 0x04)
                    return false;
                // The length test for 65 comes before the first byte is read and before this copy,
                // which fills out->point exactly. A later extension can still fail the parse, so
                // out means something only when the result is true.
                std::memcpy(out->point, key.data(), 65);
                share = true;
                break;
            }
            default:
                break;
        }
    }
    return psk && versions && share;
}

bool read_encrypted_extensions(const uint8_t* content, size_t len) {
    ByteReader r(content, len);
    uint8_t type;
    uint32_t msg_len;
    ByteReader msg(nullptr, 0), exts(nullptr, 0);
    return r.get_u8(&type) && type == 0x08 && r.get_u24(&msg_len) && r.get_bytes(&msg, msg_len) && r.remaining() == 0 &&
           msg.get_u16_prefixed(&exts) && msg.remaining() == 0;
}

bool read_finished(const uint8_t* content, size_t len, const uint8_t expected[32]) {
    ByteReader r(content, len);
    uint8_t type;
    uint32_t msg_len;
    // Both length tests come before equal_ct, which reads 32 bytes unconditionally.
    return r.get_u8(&type) && type == 0x14 && r.get_u24(&msg_len) && msg_len == 32 && r.remaining() == 32 &&
           equal_ct(r.data(), expected, 32);
}

}  // namespace vrell
