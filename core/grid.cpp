#include "core/grid.h"

#include "core/console.h"

namespace brix {

// The grid client arrives with the PLIX client transport; until then a grid slot can
// be listed and identified but not powered.
int grid_connect(int) {
    console_print(0, "Error creating OPENSSL CTX\n");
    return -1;
}

int grid_transmit(int, const uint8_t*, size_t, uint8_t*, size_t* rsp_len) {
    *rsp_len = 0;
    return -1;
}

void grid_close(int) {}

}  // namespace brix
