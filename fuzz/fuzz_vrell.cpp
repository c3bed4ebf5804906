// vrell reads what a TLS server sends: the ServerHello record, then protected
// records whose contents are the EncryptedExtensions and Finished messages. The
// first byte picks the reader, the rest is the server's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vrell/messages.h"
#include "vrell/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t which = data[0] % 5;
    std::vector<uint8_t> in(data + 1, data + size);
    static const uint8_t kSessionId[32] = {};
    switch (which) {
        case 0: {
            vrell::ServerHelloView v;
            if (vrell::read_server_hello(in.data(), in.size(), vrell::kSuiteGcm, kSessionId, &v) && v.point[0] != 0x04)
                __builtin_trap();
            break;
        }
        case 1:
            vrell::read_encrypted_extensions(in.data(), in.size());
            break;
        case 2: {
            static const uint8_t kExpected[32] = {};
            vrell::read_finished(in.data(), in.size(), kExpected);
            break;
        }
        default: {
            // A record as the reader would hand it over: header, then payload.
            if (in.size() < vrell::kHeaderLen) break;
            static const uint8_t kKey[16] = {}, kIv[12] = {};
            vrell::RecordCipher c;
            if (c.init(kKey, kIv, which == 3 ? vrell::kSuiteGcm : vrell::kSuiteCcm) != 0) __builtin_trap();
            size_t payload = in.size() - vrell::kHeaderLen;
            int n = c.open(in.data(), payload, in.data() + vrell::kHeaderLen, in.data() + vrell::kHeaderLen);
            if (n >= 0 && static_cast<size_t>(n) + vrell::kTagLen != payload) __builtin_trap();
            if (c.sequence() != 1) __builtin_trap();
            break;
        }
    }
    return 0;
}
