/*
 * Turns module operations into command APDUs and checked answers. im_select and im_verify send the
 * forms made by build_select and build_verify, im_getkey sends a bare header, and the other
 * operations pass their input through case3. All of them go through exchange, which reduces an
 * answer to its data length or -1. Nothing is kept here between calls: which application is
 * selected and whether it is unlocked is state of the module behind the transport.
 */
#include "vrell/identity_module.h"

#include <cstring>

#include "common/hex.h"
#include "vrell/key_schedule.h"

namespace vrell {
namespace {

constexpr size_t kMaxLc = 255;

// Sends a command and returns the length of the answer's data when it ends in
// 90 00; -1 otherwise. `sw` receives the status word when there is one.
int exchange(ImTransport& t, const uint8_t* cmd, size_t len, uint8_t resp[kImResponseRoom], unsigned* sw = nullptr) {
    int n = t.transmit(cmd, len, resp);
    // The signed test comes first, because a transport's -1 cast to size_t would be huge. Leaving
    // here keeps `sw` as the caller set it.
    if (n < 2 || static_cast<size_t>(n) > kImResponseRoom) return -1;
    unsigned status = (static_cast<unsigned>(resp[n - 2]) << 8) | resp[n - 1];
    if (sw) *sw = status;
    // A 34-byte answer ending in 90 00 gives 32; a bare 90 00 gives 0, which is success without
    // data.
    return status == 0x9000 ? n - 2 : -1;
}

// CLA INS P1 P2 Lc data, Lc from the data length.
int case3(ImTransport& t, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t len,
          uint8_t resp[kImResponseRoom]) {
    // Lc is a single byte, so a length of 256 would be sent as 00.
    if (len == 0 || len > kMaxLc) return -1;
    uint8_t cmd[5 + kMaxLc];
    cmd[0] = 0x00;
    cmd[1] = ins;
    cmd[2] = p1;
    cmd[3] = p2;
    cmd[4] = static_cast<uint8_t>(len);
    std::memcpy(cmd + 5, data, len);
    int n = exchange(t, cmd, 5 + len, resp);
    // The copy may hold the ECDHE secret from im_derive, so it is cleared whatever the answer was.
    wipe(cmd, sizeof cmd);
    return n;
}

// Takes case3's result directly: its -1 is not 32 either, so one test covers failure and wrong
// length. `out` is written only on success, and the whole buffer is cleared on both paths.
int take_32(int n, uint8_t resp[kImResponseRoom], uint8_t out[32]) {
    if (n != 32) {
        wipe(resp, kImResponseRoom);
        return -1;
    }
    std::memcpy(out, resp, 32);
    wipe(resp, kImResponseRoom);
    return 0;
}

}  // namespace

// The characters go in unpadded: "1234" gives the 9 bytes 00 20 00 00 04 31 32 33 34.
int build_verify(const std::string& pin, uint8_t out[kVerifyMaxLen]) {
    if (pin.size() != 4 && pin.size() != 8) return -1;
    out[0] = 0x00;
    out[1] = 0x20;
    out[2] = 0x00;
    out[3] = pin.size() == 4 ? 0x00 : 0x01;
    out[4] = static_cast<uint8_t>(pin.size());
    std::memcpy(out + 5, pin.data(), pin.size());
    return static_cast<int>(5 + pin.size());
}

int build_select(const std::string& aid_hex, uint8_t out[kSelectMaxLen]) {
    // One byte of room more than the longest AID tells an overlong text apart.
    uint8_t aid[kSelectMaxLen - 5 + 1];
    size_t aid_len = brix::hex_to_bytes(aid_hex, aid, sizeof aid);
    if (aid_len == 0 || aid_len > kSelectMaxLen - 5) return -1;
    out[0] = 0x00;
    out[1] = 0xA4;
    out[2] = 0x04;
    out[3] = 0x00;
    out[4] = static_cast<uint8_t>(aid_len);
    std::memcpy(out + 5, aid, aid_len);
    return static_cast<int>(5 + aid_len);
}

// 5 covers CLA to Lc, so just the data is hidden. ECDH sends a public point, so its full length is
// returned and only the answer is held back. The P2 test leaves the binder command (85 with P2 0C)
// fully shown.
int im_shown_bytes(const uint8_t* cmd, size_t len) {
    if (len >= 5 && cmd[1] == 0x20) return 5;
    if (len >= 5 && cmd[1] == 0x85 && cmd[3] == 0x0E) return 5;
    if (len >= 5 && cmd[1] == 0x8A) return static_cast<int>(len);
    return -1;
}

const char* im_command_name(const uint8_t* cmd, size_t len) {
    // Four bytes are needed because cmd[3] tells the 85 commands apart.
    if (len < 4) return "command";
    switch (cmd[1]) {
        case 0xA4:
            return "SELECT";
        case 0x20:
            return "VERIFY";
        case 0x85:
            return cmd[3] == 0x0C ? "IM_Finished" : cmd[3] == 0x0E ? "IM_derive" : "IM_label";
        case 0x8A:
            return "IM_ecdh";
        case 0x84:
            return "IM_getkey";
        case 0x80:
            return "IM_sign";
        case 0xC0:
            return "GET RESPONSE";
        default:
            return "command";
    }
}

int im_select(ImTransport& t, const std::string& aid_hex) {
    uint8_t cmd[kSelectMaxLen];
    int len = build_select(aid_hex, cmd);
    if (len < 0) return -1;
    uint8_t resp[kImResponseRoom];
    return exchange(t, cmd, static_cast<size_t>(len), resp) < 0 ? -1 : 0;
}

int im_verify(ImTransport& t, const std::string& pin) {
    uint8_t cmd[kVerifyMaxLen];
    int len = build_verify(pin, cmd);
    if (len < 0) return -1;
    uint8_t resp[kImResponseRoom];
    unsigned sw = 0;
    int n = exchange(t, cmd, static_cast<size_t>(len), resp, &sw);
    wipe(cmd, sizeof cmd);
    if (n == 0) return 0;
    // The mask drops the try counter: 63C2 becomes 63C0. After a transport failure `sw` is still
    // 0, so the result is -1 and not a refused PIN.
    if ((sw & 0xFFF0) == 0x63C0 || sw == 0x6983) return kImPinRefused;
    return -1;
}

int im_finished(ImTransport& t, const uint8_t* in, size_t len, uint8_t out[32]) {
    uint8_t resp[kImResponseRoom];
    return take_32(case3(t, 0x85, 0x00, 0x0C, in, len, resp), resp, out);
}

int im_derive(ImTransport& t, const uint8_t* in, size_t len, uint8_t out[32]) {
    uint8_t resp[kImResponseRoom];
    return take_32(case3(t, 0x85, 0x00, 0x0E, in, len, resp), resp, out);
}

int im_ecdh(ImTransport& t, uint8_t key, const uint8_t point[kImPointLen], uint8_t out[32]) {
    uint8_t resp[kImResponseRoom];
    return take_32(case3(t, 0x8A, 0x01, key, point, kImPointLen, resp), resp, out);
}

int im_getkey(ImTransport& t, uint8_t key, uint8_t point[kImPointLen]) {
    // The last byte is the expected answer length, not Lc: 0x43 is 67, two leading bytes and the
    // 65-byte point.
    const uint8_t cmd[5] = {0x00, 0x84, 0x06, key, 0x43};
    uint8_t resp[kImResponseRoom];
    int n = exchange(t, cmd, sizeof cmd, resp);
    if (n != 2 + static_cast<int>(kImPointLen) || resp[2] != 0x04) return -1;
    std::memcpy(point, resp + 2, kImPointLen);
    return 0;
}

// The room is compared with what is copied: 72 data bytes leave a 70-byte signature. The DER
// content is not parsed.
int im_sign(ImTransport& t, uint8_t key, const uint8_t digest[32], uint8_t* sig, size_t room) {
    uint8_t resp[kImResponseRoom];
    int n = case3(t, 0x80, 0x00, key, digest, 32, resp);
    // Two header bytes, then a DER SEQUENCE at least.
    if (n < 2 + 2 || static_cast<size_t>(n - 2) > room) return -1;
    std::memcpy(sig, resp + 2, static_cast<size_t>(n - 2));
    return n - 2;
}

int im_label(ImTransport& t, uint8_t p1, const uint8_t in[3], uint8_t* out, size_t room) {
    if (p1 > 0x01) return -1;
    uint8_t resp[kImResponseRoom];
    int n = case3(t, 0x85, p1, 0x0B, in, 3, resp);
    // An answer without data passes and returns 0, with `out` untouched.
    if (n < 0 || static_cast<size_t>(n) > room) return -1;
    std::memcpy(out, resp, static_cast<size_t>(n));
    return n;
}

}  // namespace vrell
