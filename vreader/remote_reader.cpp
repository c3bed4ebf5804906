// No PLIX client is linked yet: every remote reader fails to connect, so the
// exported functions already treat remote handles exactly as they will later.
#include "vreader/remote_reader.h"

namespace brix::vreader {

int RemoteReader::connect(const char*, const CardSettings&) { return -1; }

int RemoteReader::transmit(const uint8_t*, size_t, uint8_t*, size_t, size_t* rsp_len) {
    *rsp_len = 0;
    return -1;
}

void RemoteReader::close() { open_ = false; }

}  // namespace brix::vreader
