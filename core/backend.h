// One slot, three kinds of secure element behind it: PC/SC readers, grid slots on a
// remote server and I2C devices. The slot operations reach them only through here,
// by the entry points of the kind that enumeration gave the slot.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/slots.h"

namespace brix {

struct ServerState;

// Whatever a backend's own failure (a PC/SC code, a grid server that does not answer),
// the slot operations only need to know that the step failed.
enum class BackendResult { kDone, kFailed };

// The entry points of one kind of slot, as pcsc-lite keeps its drivers' per reader.
// Only connect is ever called on a slot without a handle.
struct BackendOps {
    BackendResult (*connect)(ServerState& state, Slot& slot, int share_mode);
    BackendResult (*reconnect)(ServerState& state, Slot& slot, int preferred, int disposition);
    // Fills the slot's ATR and card state.
    BackendResult (*status)(ServerState& state, Slot& slot);
    // out is terminated and at least one byte long.
    BackendResult (*get_text_attribute)(ServerState& state, Slot& slot, unsigned long id, char* out, size_t room);
    BackendResult (*transmit)(ServerState& state, Slot& slot, const uint8_t* cmd, size_t len, uint8_t* rsp,
                              size_t* rsp_len);
    BackendResult (*disconnect)(ServerState& state, Slot& slot, int disposition);
};

const BackendOps& backend_ops(SlotKind kind);

// The slot operations' calls: the entry point of the slot's kind, or what a slot
// without a handle answers (a reconnect has nothing to do, the rest fail).
BackendResult backend_connect(ServerState& state, Slot& slot, int share_mode);
BackendResult backend_reconnect(ServerState& state, Slot& slot, int preferred, int disposition);
BackendResult backend_status(ServerState& state, Slot& slot);
BackendResult backend_get_text_attribute(ServerState& state, Slot& slot, unsigned long id, char* out, size_t room);
BackendResult backend_transmit(ServerState& state, Slot& slot, const uint8_t* cmd, size_t len, uint8_t* rsp,
                               size_t* rsp_len);
BackendResult backend_disconnect(ServerState& state, Slot& slot, int disposition);

// A grid slot being identified: its ATR and attributes come from the configuration, so
// it carries a handle and T=1 as after a connect, without a connection to the server.
void backend_attach_grid_for_probe(Slot& slot);

}  // namespace brix
