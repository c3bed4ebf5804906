#include "relay/sni.h"

#include <algorithm>
#include <cstring>
#include <iterator>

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

// The extension types a hello has shown so far. A hello carries a score of them: they
// are kept sorted in a small array, and only one with more than fit there clears a
// bitmap of all 65536 types (clearing it costs a thousand stores, the whole parse of a
// usual hello).
class SeenTypes {
public:
    // False when the type was seen before.
    bool add(uint16_t type) {
        if (spilled_) return set_bit(type);
        uint16_t* const end = few_ + count_;
        uint16_t* at = std::lower_bound(few_, end, type);
        if (at != end && *at == type) return false;
        if (count_ == kFew) {
            std::fill(std::begin(bits_), std::end(bits_), uint64_t{0});
            for (int i = 0; i < count_; ++i) set_bit(few_[i]);
            spilled_ = true;
            return set_bit(type);
        }
        std::memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof *at);
        *at = type;
        ++count_;
        return true;
    }

private:
    static constexpr int kFew = 64;

    bool set_bit(uint16_t type) {
        uint64_t& word = bits_[type / 64];
        const uint64_t bit = uint64_t{1} << (type % 64);
        if (word & bit) return false;
        word |= bit;
        return true;
    }

    uint16_t few_[kFew];
    int count_ = 0;
    bool spilled_ = false;
    // Cleared when the small array is full, not before.
    uint64_t bits_[65536 / 64];
};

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
    SeenTypes seen;
    int result = -1;
    while (left != 0) {
        left -= 4;
        uint16_t type, ext_len;
        if (left < 0 || !r.get_u16(&type) || !r.get_u16(&ext_len)) return -1;
        left -= ext_len;
        ByteReader ext(nullptr, 0);
        if (left < 0 || !r.get_bytes(&ext, ext_len)) return -1;
        if (!seen.add(type)) return -1;
        if (type != kServerNameExtension) continue;
        result = read_server_name(ext, ext_len, name);
        if (result < 0) return -1;
    }
    return result;
}

}  // namespace brix
