/*
 * Carries every slot operation to one of three sets of functions, for PC/SC readers, grid slots
 * and I2C devices. The backend_* wrappers pick the set from slot.kind on each call and use
 * slot.handle as the gate: zero means not connected, and then no operation but connect reaches a
 * backend. The backend functions reduce their own outcomes to kDone or kFailed and leave what they
 * learn (handle, protocol, ATR, card state) in the slot. Connect therefore comes first, or
 * backend_attach_grid_for_probe for a grid slot that is only being identified.
 */
#include "core/backend.h"

#include <cstdio>
#include <cstring>

#include "core/grid.h"
#include "core/pcsc_seam.h"
#include "core/server_state.h"

namespace brix {

namespace {

// The handles of connected grid and I2C slots: the grid number or the I2C address
// above a base of its own. Only "connected or not" is read from them.
constexpr int64_t kGridHandleBase = 5120;
// The base keeps the handle nonzero even for index 0, since zero means not connected; address 3
// gives 6147.
constexpr int64_t kI2cHandleBase = 6144;

// A plain cast that applies no bound: the caller has to check n first, as pcsc_op_status does
// against kAtrRoom.
int32_t clamp_len(size_t n) {
    return static_cast<int32_t>(n);
}

// --- PC/SC readers ------------------------------------------------------------

BackendResult pcsc_op_connect(ServerState& st, Slot& slot, int share_mode) {
    return pcsc_connect(st.build, slot, static_cast<DWORD>(share_mode)) == SCARD_S_SUCCESS ? BackendResult::kDone
                                                                                           : BackendResult::kFailed;
}

// The new share mode is exclusive whatever mode the connect asked for.
BackendResult pcsc_op_reconnect(ServerState&, Slot& slot, int preferred, int disposition) {
    return pcsc_reconnect(slot, SCARD_SHARE_EXCLUSIVE, static_cast<DWORD>(preferred),
                          static_cast<DWORD>(disposition)) == SCARD_S_SUCCESS
               ? BackendResult::kDone
               : BackendResult::kFailed;
}

// len goes in as the room of slot.atr and comes back as the ATR's length. On failure the length is
// zeroed so that the ATR of an earlier card is not taken for the present one; card_state keeps its
// old value.
BackendResult pcsc_op_status(ServerState& st, Slot& slot) {
    DWORD len = kAtrRoom;
    DWORD state = 0;
    if (pcsc_status(st.build, slot, slot.atr, &len, &state) != SCARD_S_SUCCESS || len > kAtrRoom) {
        slot.atr_len = 0;
        return BackendResult::kFailed;
    }
    slot.atr_len = clamp_len(len);
    // An absent card is stored as 1 whatever the raw state was; any other state is stored as
    // reported.
    slot.card_state = pcsc_state_absent(st.build, state) ? 1 : static_cast<int32_t>(state);
    return BackendResult::kDone;
}

BackendResult pcsc_op_get_text_attribute(ServerState& st, Slot& slot, unsigned long id, char* out, size_t room) {
    return pcsc_get_text_attribute(st.build, slot, id, out, room) ? BackendResult::kDone : BackendResult::kFailed;
}

BackendResult pcsc_op_transmit(ServerState&, Slot& slot, const uint8_t* cmd, size_t len, uint8_t* rsp,
                               size_t* rsp_len) {
    // *rsp_len is the room on entry and the response length on success; a failure leaves it
    // unchanged, so only the result tells the two apart.
    DWORD n = static_cast<DWORD>(*rsp_len);
    LONG rc = pcsc_transmit(slot, cmd, len, rsp, &n);
    if (rc != SCARD_S_SUCCESS || n > *rsp_len) return BackendResult::kFailed;
    *rsp_len = n;
    return BackendResult::kDone;
}

BackendResult pcsc_op_disconnect(ServerState&, Slot& slot, int disposition) {
    return pcsc_disconnect(slot, static_cast<DWORD>(disposition)) == SCARD_S_SUCCESS ? BackendResult::kDone
                                                                                     : BackendResult::kFailed;
}

// --- Grid slots ---------------------------------------------------------------

const GridSlotConfig& grid_config(const ServerState& st, const Slot& slot) {
    // Grid indexes count from 1, so index 1 reads entry 0; the remainder wraps larger ones back
    // into the table.
    return st.settings.grid[(slot.backend_index - 1) % kMaxGridSlots];
}

BackendResult grid_op_connect(ServerState& st, Slot& slot, int) {
    if (grid_connect(st, slot.backend_index) < 0) return BackendResult::kFailed;
    slot.handle = kGridHandleBase + slot.backend_index;
    slot.protocol = SCARD_PROTOCOL_T1;
    return BackendResult::kDone;
}

// Nothing to renegotiate with a grid server or an I2C device.
BackendResult op_reconnect_nothing(ServerState&, Slot&, int, int) {
    return BackendResult::kDone;
}

// Answered from the configuration without asking the server, so it succeeds even when the server
// is gone. The configured atr_len must fit slot.atr, as it is copied unchecked.
BackendResult grid_op_status(ServerState& st, Slot& slot) {
    const GridSlotConfig& g = grid_config(st, slot);
    std::memcpy(slot.atr, g.atr, static_cast<size_t>(g.atr_len));
    slot.atr_len = g.atr_len;
    slot.card_state = 32;
    // Replaces the T=1 that connect stored: the slot's protocol depends on whether its status was
    // taken since.
    slot.protocol = SCARD_PROTOCOL_T0;
    return BackendResult::kDone;
}

// A value longer than room is cut and terminated, and still counts as done. A remote_slot of 3
// reads "SN3".
BackendResult grid_op_get_text_attribute(ServerState& st, Slot& slot, unsigned long id, char* out, size_t room) {
    if (id == kAttrVendorName)
        std::snprintf(out, room, "Dravenhold");
    else if (id == kAttrVendorIfdType)
        std::snprintf(out, room, "%s", st.settings.grid_board.c_str());
    else if (id == kAttrIfdSerialNo)
        std::snprintf(out, room, "SN%d", grid_config(st, slot).remote_slot);
    else
        return BackendResult::kFailed;
    return BackendResult::kDone;
}

BackendResult grid_op_transmit(ServerState& st, Slot& slot, const uint8_t* cmd, size_t len, uint8_t* rsp,
                               size_t* rsp_len) {
    return grid_transmit(st, slot.backend_index, cmd, len, rsp, rsp_len) == 0 ? BackendResult::kDone
                                                                              : BackendResult::kFailed;
}

BackendResult grid_op_disconnect(ServerState& st, Slot& slot, int) {
    grid_close(st, slot.backend_index);
    return BackendResult::kDone;
}

// --- I2C devices --------------------------------------------------------------

BackendResult i2c_op_connect(ServerState&, Slot& slot, int) {
    slot.handle = kI2cHandleBase + slot.backend_index;
    slot.protocol = SCARD_PROTOCOL_T0;
    return BackendResult::kDone;
}

BackendResult i2c_op_status(ServerState&, Slot& slot) {
    char text[8];
    // The remainder keeps the number to three digits, so the text is the six characters copied
    // below: address 7 gives "key007", and so would 1007.
    std::snprintf(text, sizeof text, "key%03d", slot.backend_index % 1000);
    slot.atr[0] = 0x3B;
    // The format byte announces six historical bytes and no interface bytes, which means T=0 and
    // no check byte: 2 + 6 = 8 bytes in all.
    slot.atr[1] = 0x06;
    std::memcpy(slot.atr + 2, text, 6);
    slot.atr_len = 8;
    slot.card_state = 32;
    return BackendResult::kDone;
}

// An I2C device keeps no reader attributes.
BackendResult i2c_op_get_text_attribute(ServerState&, Slot&, unsigned long, char*, size_t) {
    return BackendResult::kFailed;
}

// Every command gets the status word 90 00 and no data; the command itself is not looked at.
BackendResult i2c_op_transmit(ServerState&, Slot&, const uint8_t*, size_t, uint8_t* rsp, size_t* rsp_len) {
    if (*rsp_len < 2) return BackendResult::kFailed;
    rsp[0] = 0x90;
    rsp[1] = 0x00;
    *rsp_len = 2;
    return BackendResult::kDone;
}

// There is no link to close, and slot.handle keeps its value, so the wrappers go on passing calls
// until it is zeroed elsewhere.
BackendResult i2c_op_disconnect(ServerState&, Slot&, int) {
    return BackendResult::kDone;
}

// Entries follow the member order of BackendOps. Connect and disconnect have the same signature,
// so the compiler would accept them swapped.
constexpr BackendOps kPcscOps = {pcsc_op_connect,  pcsc_op_reconnect, pcsc_op_status, pcsc_op_get_text_attribute,
                                 pcsc_op_transmit, pcsc_op_disconnect};
constexpr BackendOps kGridOps = {grid_op_connect,  op_reconnect_nothing, grid_op_status, grid_op_get_text_attribute,
                                 grid_op_transmit, grid_op_disconnect};
constexpr BackendOps kI2cOps = {i2c_op_connect,  op_reconnect_nothing, i2c_op_status, i2c_op_get_text_attribute,
                                i2c_op_transmit, i2c_op_disconnect};

}  // namespace

const BackendOps& backend_ops(SlotKind kind) {
    switch (kind) {
        case SlotKind::kGrid:
            return kGridOps;
        case SlotKind::kI2c:
            return kI2cOps;
        case SlotKind::kPcsc:
            break;
    }
    // Also reached by a kind outside the enumeration, so a reference to a valid table is returned
    // in every case.
    return kPcscOps;
}

BackendResult backend_connect(ServerState& st, Slot& slot, int share_mode) {
    return backend_ops(slot.kind).connect(st, slot, share_mode);
}

BackendResult backend_reconnect(ServerState& st, Slot& slot, int preferred, int disposition) {
    if (slot.handle == 0) return BackendResult::kDone;
    return backend_ops(slot.kind).reconnect(st, slot, preferred, disposition);
}

BackendResult backend_status(ServerState& st, Slot& slot) {
    if (slot.handle == 0) return BackendResult::kFailed;
    return backend_ops(slot.kind).status(st, slot);
}

BackendResult backend_get_text_attribute(ServerState& st, Slot& slot, unsigned long id, char* out, size_t room) {
    // The room is checked before the first write, and the text is emptied before the handle is
    // checked, so a slot without a handle leaves an empty string rather than old bytes.
    if (room == 0) return BackendResult::kFailed;
    out[0] = '\0';
    if (slot.handle == 0) return BackendResult::kFailed;
    return backend_ops(slot.kind).get_text_attribute(st, slot, id, out, room);
}

BackendResult backend_transmit(ServerState& st, Slot& slot, const uint8_t* cmd, size_t len, uint8_t* rsp,
                               size_t* rsp_len) {
    if (slot.handle == 0) return BackendResult::kFailed;
    return backend_ops(slot.kind).transmit(st, slot, cmd, len, rsp, rsp_len);
}

BackendResult backend_disconnect(ServerState& st, Slot& slot, int disposition) {
    if (slot.handle == 0) return BackendResult::kFailed;
    return backend_ops(slot.kind).disconnect(st, slot, disposition);
}

// Enough for backend_status and backend_get_text_attribute, which read only settings for a grid
// slot; a transmit would go to grid_transmit with no grid_connect before it.
void backend_attach_grid_for_probe(Slot& slot) {
    slot.handle = kGridHandleBase + slot.backend_index;
    slot.protocol = SCARD_PROTOCOL_T1;
}

}  // namespace brix
