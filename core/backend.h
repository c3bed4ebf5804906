// One handle, three kinds of secure element behind it: PC/SC readers, grid slots on a
// remote server and I2C devices. The slot operations reach them only through here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/slots.h"

namespace brix {

enum class Backend { None, Pcsc, Grid, I2c };

constexpr int64_t kGridHandleBase = 5120;
constexpr int64_t kI2cHandleBase = 6144;

Backend backend_of_handle(int64_t handle);

// Grid number (1..) or I2C address of a reader name, 0 when the name is neither.
int grid_number_of_name(const char* name);
int i2c_address_of_name(const char* name);

// Whatever a backend's own failure (a PC/SC code, a grid server that does not answer),
// the slot operations only need to know that the step failed.
enum class BackendResult { kDone, kFailed };

BackendResult backend_connect(Slot& slot, int share_mode);
BackendResult backend_reconnect(Slot& slot, int preferred, int disposition);
// Fills the slot's ATR and card state.
BackendResult backend_status(Slot& slot);
BackendResult backend_get_text_attribute(Slot& slot, unsigned long id, char* out, size_t room);
BackendResult backend_transmit(Slot& slot, const uint8_t* cmd, size_t len, uint8_t* rsp, size_t* rsp_len);
BackendResult backend_disconnect(Slot& slot, int disposition);

}  // namespace brix
