#include "core/backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/grid.h"
#include "core/pcsc_seam.h"
#include "core/settings.h"

namespace brix {

namespace {

// The number after a prefix, for names of 'min' to 31 characters; 0 otherwise.
int number_after(const char* name, const char* prefix, size_t min) {
    size_t n = strnlen(name, 32);
    size_t p = std::strlen(prefix);
    if (n < min || n > 31 || std::strncmp(name, prefix, p) != 0) return 0;
    long v = std::strtol(name + p, nullptr, 10);
    return v > 0 && v < 100000 ? static_cast<int>(v) : 0;
}

int32_t clamp_len(size_t n) {
    return static_cast<int32_t>(n);
}

}  // namespace

Backend backend_of_handle(int64_t handle) {
    if (handle == 0) return Backend::None;
    if (handle >= 5121 && handle <= 6143 && g_settings.grid_max_slots > 0) return Backend::Grid;
    if (handle >= 6145 && handle <= 7167 && g_settings.i2c_max_devices != 0) return Backend::I2c;
    return Backend::Pcsc;
}

int grid_number_of_name(const char* name) {
    return number_after(name, "grid", 5);
}
int i2c_address_of_name(const char* name) {
    return number_after(name, "i2c", 4);
}

BackendResult backend_connect(Slot& slot, int share_mode) {
    if (int n = grid_number_of_name(slot.reader_name)) {
        if (grid_connect(n) < 0) return BackendResult::kFailed;
        slot.handle = kGridHandleBase + n;
        slot.protocol = 2;
        return BackendResult::kDone;
    }
    if (int a = i2c_address_of_name(slot.reader_name)) {
        slot.handle = kI2cHandleBase + a;
        slot.protocol = 1;
        return BackendResult::kDone;
    }
    return pcsc_connect(slot, static_cast<DWORD>(share_mode)) == SCARD_S_SUCCESS ? BackendResult::kDone
                                                                                 : BackendResult::kFailed;
}

BackendResult backend_reconnect(Slot& slot, int preferred, int disposition) {
    if (backend_of_handle(slot.handle) != Backend::Pcsc) return BackendResult::kDone;
    return pcsc_reconnect(slot, SCARD_SHARE_EXCLUSIVE, static_cast<DWORD>(preferred),
                          static_cast<DWORD>(disposition)) == SCARD_S_SUCCESS
               ? BackendResult::kDone
               : BackendResult::kFailed;
}

BackendResult backend_status(Slot& slot) {
    switch (backend_of_handle(slot.handle)) {
        case Backend::None:
            return BackendResult::kFailed;
        case Backend::Grid: {
            const GridSlotConfig& g = g_settings.grid[(slot.handle - kGridHandleBase - 1) % kMaxGridSlots];
            std::memcpy(slot.atr, g.atr, static_cast<size_t>(g.atr_len));
            slot.atr_len = g.atr_len;
            slot.card_state = 32;
            slot.protocol = 1;
            return BackendResult::kDone;
        }
        case Backend::I2c: {
            char text[8];
            std::snprintf(text, sizeof text, "key%03d", static_cast<int>(slot.handle - kI2cHandleBase) % 1000);
            slot.atr[0] = 0x3B;
            slot.atr[1] = 0x06;
            std::memcpy(slot.atr + 2, text, 6);
            slot.atr_len = 8;
            slot.card_state = 32;
            return BackendResult::kDone;
        }
        case Backend::Pcsc: {
            DWORD len = kAtrRoom;
            DWORD state = 0;
            if (pcsc_status(slot, slot.atr, &len, &state) != SCARD_S_SUCCESS || len > kAtrRoom) {
                slot.atr_len = 0;
                return BackendResult::kFailed;
            }
            slot.atr_len = clamp_len(len);
            slot.card_state = pcsc_state_absent(state) ? 1 : static_cast<int32_t>(state);
            return BackendResult::kDone;
        }
    }
    return BackendResult::kFailed;
}

BackendResult backend_get_text_attribute(Slot& slot, unsigned long id, char* out, size_t room) {
    if (room == 0) return BackendResult::kFailed;
    out[0] = '\0';
    switch (backend_of_handle(slot.handle)) {
        case Backend::Grid: {
            int k = static_cast<int>((slot.handle - kGridHandleBase - 1) % kMaxGridSlots);
            if (id == kAttrVendorName)
                std::snprintf(out, room, "Dravenhold");
            else if (id == kAttrVendorIfdType)
                std::snprintf(out, room, "%s", g_settings.grid_board.c_str());
            else if (id == kAttrIfdSerialNo)
                std::snprintf(out, room, "SN%d", g_settings.grid[k].remote_slot);
            else
                return BackendResult::kFailed;
            return BackendResult::kDone;
        }
        case Backend::Pcsc:
            return pcsc_get_text_attribute(slot, id, out, room) ? BackendResult::kDone : BackendResult::kFailed;
        default:
            return BackendResult::kFailed;
    }
}

BackendResult backend_transmit(Slot& slot, const uint8_t* cmd, size_t len, uint8_t* rsp, size_t* rsp_len) {
    switch (backend_of_handle(slot.handle)) {
        case Backend::Grid:
            return grid_transmit(static_cast<int>(slot.handle - kGridHandleBase), cmd, len, rsp, rsp_len) == 0
                       ? BackendResult::kDone
                       : BackendResult::kFailed;
        case Backend::I2c:
            if (*rsp_len < 2) return BackendResult::kFailed;
            rsp[0] = 0x90;
            rsp[1] = 0x00;
            *rsp_len = 2;
            return BackendResult::kDone;
        case Backend::Pcsc: {
            DWORD n = static_cast<DWORD>(*rsp_len);
            LONG rc = pcsc_transmit(slot, cmd, len, rsp, &n);
            if (rc != SCARD_S_SUCCESS || n > *rsp_len) return BackendResult::kFailed;
            *rsp_len = n;
            return BackendResult::kDone;
        }
        case Backend::None:
            break;
    }
    return BackendResult::kFailed;
}

BackendResult backend_disconnect(Slot& slot, int disposition) {
    switch (backend_of_handle(slot.handle)) {
        case Backend::Grid:
            grid_close(static_cast<int>(slot.handle - kGridHandleBase));
            return BackendResult::kDone;
        case Backend::I2c:
            return BackendResult::kDone;
        case Backend::Pcsc:
            return pcsc_disconnect(slot, static_cast<DWORD>(disposition)) == SCARD_S_SUCCESS ? BackendResult::kDone
                                                                                             : BackendResult::kFailed;
        case Backend::None:
            break;
    }
    return BackendResult::kFailed;
}

}  // namespace brix
