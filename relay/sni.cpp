#include "relay/sni.h"

#include <cstring>

#include "common/byte_reader.h"

namespace brix {

namespace {

constexpr int kServerNameExtension = 0;
constexpr int kNameMax = 127;
// Random (32) + version (2) + session id length (1), counted against the handshake
// length before the session id.
constexpr int kHelloFixedPart = 35;

// One server_name extension body; the name length, or -1.
int read_server_name(ByteReader ext, int ext_len, char (&name)[kServerNameRoom]) {
    uint16_t list_len;
    if (!ext.get_u16(&list_len)) return -1;
    if (list_len + 2 != ext_len || list_len + 2 <= 3) return -1;
    uint8_t name_type;  // host_name is the only type in use; not checked
    uint16_t n;
    if (!ext.get_u8(&name_type) || !ext.get_u16(&n)) return -1;
    if (n > kNameMax || n > list_len - 3) return -1;
    ByteReader text(nullptr, 0);
    if (!ext.get_bytes(&text, n)) return -1;
    std::memcpy(name, text.data(), n);
    name[n] = '\0';
    return n;
}

}  // namespace

int parse_client_hello_sni(const uint8_t* record, size_t record_len, char (&name)[kServerNameRoom]) {
    name[0] = '\0';
    ByteReader r(record, record_len);
    uint8_t content_type, hs_type, len_high, major, minor;
    uint16_t legacy_version, rec_len, hs_len;
    if (!r.get_u8(&content_type) || !r.get_u16(&legacy_version) || !r.get_u16(&rec_len) || !r.get_u8(&hs_type))
        return -1;
    // A 3-byte handshake length whose high byte must be 0: one message filling the record.
    if (!r.get_u8(&len_high) || len_high != 0 || !r.get_u16(&hs_len)) return -1;
    if (rec_len != hs_len + 4) return -1;
    if (!r.get_u8(&major) || !r.get_u8(&minor) || major != 3 || minor != 3) return -1;

    uint8_t sid_len;
    if (!r.skip(32) || !r.get_u8(&sid_len) || sid_len > 32 || !r.skip(sid_len)) return -1;
    int left = hs_len - sid_len - kHelloFixedPart;
    if (left <= 0) return -1;

    uint16_t suites_len;
    if (!r.get_u16(&suites_len)) return -1;
    left -= 2 + suites_len;
    if (left <= 0 || suites_len == 0 || suites_len % 2 != 0 || !r.skip(suites_len)) return -1;

    uint8_t comp_len;
    left -= 1;
    if (left <= 0 || !r.get_u8(&comp_len)) return -1;
    left -= comp_len;
    if (left <= 0 || !r.skip(comp_len)) return -1;

    uint16_t ext_total;
    left -= 2;
    if (left <= 0 || !r.get_u16(&ext_total) || ext_total != left) return -1;

    // A hello that repeats an extension is malformed, and the name that routes it must
    // be the one any other reader of the hello (a front proxy) takes.
    uint64_t seen[65536 / 64] = {};
    int result = -1;
    while (left != 0) {
        left -= 4;
        uint16_t type, ext_len;
        if (left < 0 || !r.get_u16(&type) || !r.get_u16(&ext_len)) return -1;
        left -= ext_len;
        ByteReader ext(nullptr, 0);
        if (left < 0 || !r.get_bytes(&ext, ext_len)) return -1;
        if (seen[type / 64] & (uint64_t{1} << (type % 64))) return -1;
        seen[type / 64] |= uint64_t{1} << (type % 64);
        if (type != kServerNameExtension) continue;
        result = read_server_name(ext, ext_len, name);
        if (result < 0) return -1;
    }
    return result;
}

}  // namespace brix
