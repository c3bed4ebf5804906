// vrell reads what a stranger sends: in its server modes the ClientHello record, and
// in file protection the peer's answer that carries the key material. The first byte
// picks the reader, the rest is the peer's bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vrell/file_protect.h"
#include "vrell/server_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<uint8_t> in(data + 1, data + size);
    if (data[0] % 2 == 1) {
        uint8_t material[32];
        if (vrell::key_from_reply(reinterpret_cast<const char*>(in.data()), in.size(), material) && in.size() != 66)
            __builtin_trap();
        return 0;
    }
    vrell::ClientHelloView v;
    vrell::HelloMode mode = vrell::read_client_hello(in.data(), in.size(), "Client_identity", &v);
    if (mode == vrell::kHelloRefused) return 0;
    // What the server goes on to use must lie inside the message it read.
    const size_t msg_len = in.size() - 5;
    if (v.session_id_len > 32 || v.point[0] != 0x04) __builtin_trap();
    if (mode == vrell::kHelloPsk && (v.binder_at + 32 != msg_len || v.truncated_len >= v.binder_at)) __builtin_trap();
    return 0;
}
