// The relay reads the server name from bytes any client on the network sends.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "relay/sni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char name[brix::kServerNameRoom];
    int n = brix::parse_client_hello_sni(data, size, name);
    if (n >= 0 && (static_cast<size_t>(n) >= sizeof name || std::strlen(name) > static_cast<size_t>(n))) __builtin_trap();
    return 0;
}
