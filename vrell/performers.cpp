/*
 * Computes a session's binder and handshake secret in one of three places: the local identity
 * module, a peer reached through the linked remote session, or software working on psk_block.
 * compute_binder and compute_handshake_secret choose the place from the session's flags. The
 * remote path writes the input as a line of hexadecimal text, sends it with remote_command and
 * decodes the answer from the remote's receive area straight after the exchange. All paths give 32
 * bytes in out and return 0, or -1 on failure.
 */
#include "vrell/performers.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/hex.h"
#include "vrell/server_handshake.h"

namespace vrell {
namespace {

// Decodes an answer that must hold exactly 32 bytes (and no "ERROR").
int take_32(const char* answer, size_t len, uint8_t out[kHashLen]) {
    if (std::strncmp(answer, "ERROR", 5) == 0) return -1;
    uint8_t buf[kHashLen + 1];
    // One byte of room more than needed tells a long answer from an exact one.
    if (len > 2 * (kHashLen + 1) + 2) return -1;
    // The limit above is 2 * 33 + 2 = 68 characters, room for 33 bytes and a line end. A 33-byte
    // answer thus gets as far as this count and fails it.
    if (brix::hex_to_bytes(std::string(answer, len), buf, sizeof buf) != kHashLen) return -1;
    std::memcpy(out, buf, kHashLen);
    wipe(buf, sizeof buf);
    return 0;
}

// A PLIXL peer answers an APDU line with the response and 90 00 in hexadecimal.
int plixl_apdu(ClientSession* remote, uint8_t p2, const uint8_t in[kHashLen], uint8_t out[kHashLen]) {
    // The "20" is the data length in hexadecimal, 32 bytes, and has to agree with kHashLen.
    std::string line = "A 008500" + brix::bytes_to_hex(&p2, 1) + "20" + brix::bytes_to_hex(in, kHashLen) + "\r\n";
    // The derivation's input is the ECDHE secret and its output the handshake
    // secret: neither reaches the trace.
    int n = remote_command(remote, line.c_str(), "TxNet", "RxNet", p2 == 0x0E ? 12 : -1);
    wipe(&line[0], line.size());
    if (n < 0) return -1;
    uint8_t buf[kHashLen + 3];
    size_t got = brix::hex_to_bytes(std::string(reinterpret_cast<char*>(remote->receive_area()), n), buf, sizeof buf);
    // A good answer is 32 + 2 = 34 bytes; the buffer holds 35, so one byte too many changes the
    // count.
    if (got != kHashLen + 2 || buf[kHashLen] != 0x90 || buf[kHashLen + 1] != 0x00) return -1;
    std::memcpy(out, buf, kHashLen);
    wipe(buf, sizeof buf);
    return 0;
}

int vrell_command(ClientSession* remote, const char* code, const uint8_t in[kHashLen], uint8_t out[kHashLen]) {
    std::string line = std::string(code) + brix::bytes_to_hex(in, kHashLen) + "\r\n";
    // The third character of the code decides the trace: "?D0" carries a hash and is shown whole,
    // the derivation codes show only their 3 characters.
    int n = remote_command(remote, line.c_str(), "TxNet", "RxNet", code[2] == '0' ? -1 : 3);
    wipe(&line[0], line.size());
    if (n < 0) return -1;
    return take_32(reinterpret_cast<char*>(remote->receive_area()), static_cast<size_t>(n), out);
}

}  // namespace

int remote_command(ClientSession* remote, const char* line, const char* tx_label, const char* rx_label, int shown) {
    size_t len = std::strlen(line);
    if (remote == nullptr || remote->state != CS_APP || len > remote->max_data()) return -1;
    if (!remote->quiet) {
        // A negative shown prints the line and its answer in full; otherwise it is the number of
        // leading characters to print. The byte count leaves out CR LF and halves the digits: a
        // derivation APDU has 12 + 64 + 2 = 78 characters, and (78 - 12 - 2) / 2 = 32.
        if (shown < 0)
            std::printf("%s: %s", tx_label, line);
        else
            std::printf("%s: %.*s %d bytes redacted\r\n", tx_label, shown, line,
                        static_cast<int>((len - static_cast<size_t>(shown) - 2) / 2));
    }
    std::memcpy(remote->send_area(), line, len);
    int n = app_exchange(remote, len);
    if (n < 0) return -1;
    if (!remote->quiet) {
        const char* answer = reinterpret_cast<char*>(remote->receive_area());
        // An ERROR answer is printed even in a redacted exchange, so that the reason can be seen.
        // Both strncmp and %s rely on a terminated answer in the receive area.
        if (shown < 0 || std::strncmp(answer, "ERROR", 5) == 0)
            std::printf("%s: %s", rx_label, answer);
        else
            std::printf("%s: %d bytes redacted\r\n", rx_label, n > 2 ? (n - 2) / 2 : 0);
    }
    return n;
}

int remote_binder(ClientSession* remote, const uint8_t hash[kHashLen], uint8_t out[kHashLen]) {
    if (remote->flags & SF_VRELL_PEER) return vrell_command(remote, "?D0", hash, out);
    return plixl_apdu(remote, 0x0C, hash, out);
}

int remote_derive(ClientSession* remote, const uint8_t shared[kHashLen], uint8_t out[kHashLen]) {
    if (remote->flags & SF_VRELL_PEER)
        return vrell_command(remote, (remote->flags & SF_DERIVE_ALT) ? "?D2" : "?D1", shared, out);
    return plixl_apdu(remote, 0x0E, shared, out);
}

// One operation of the local identity module, bracketed by opening and closing it.
int local_module(ClientSession* s, bool derive, const uint8_t in[kHashLen], uint8_t out[kHashLen]) {
    if (s->module == nullptr) {
        std::fprintf(stderr, "vrell: no local identity module was started\n");
        return -1;
    }
    int rc = s->module->open();
    if (rc == 0) rc = derive ? s->module->derive(in, out) : s->module->binder(in, out);
    // Runs after a failed open as well, so a module's close() must cope with that.
    s->module->close();
    return rc == 0 ? 0 : -1;
}

int compute_binder(ClientSession* s, const uint8_t hello_hash[kHashLen], uint8_t out[kHashLen]) {
    if (s->flags & SF_IM_BINDER) return local_module(s, false, hello_hash, out);
    if (s->flags & SF_REMOTE_BINDER) return remote_binder(s->next, hello_hash, out);
    // Reached when neither flag is set, as after -H noim; psk_block must be filled by then.
    software_binder(s->psk_block, hello_hash, out);
    return 0;
}

int compute_handshake_secret(ClientSession* s, const uint8_t shared[kHashLen], uint8_t out[kHashLen]) {
    // The remote flag is tested first here, but second in compute_binder. The option words assign
    // main's flags as a whole, so they do not set both there.
    if (s->flags & SF_REMOTE_DERIVE) return remote_derive(s->next, shared, out);
    if (s->flags & SF_IM_DERIVE) return local_module(s, true, shared, out);
    software_handshake_secret(s->psk_block, shared, out);
    return 0;
}

}  // namespace vrell
