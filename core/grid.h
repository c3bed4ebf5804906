// Grid slots: secure elements of a remote grid board, reached as a PLIX client.
#pragma once
#include <cstddef>
#include <cstdint>

namespace brix {

struct ServerState;

// 1 when the remote slot is powered on over a new connection, -1 otherwise.
int grid_connect(ServerState& state, int grid_number);
int grid_transmit(ServerState& state, int grid_number, const uint8_t* cmd, size_t len, uint8_t* rsp, size_t* rsp_len);
void grid_close(ServerState& state, int grid_number);

}  // namespace brix
