#include "core/pcsc_seam.h"

#include <atomic>
#include <cstring>

#include "core/settings.h"
#include "vreader/vreader.h"

namespace brix {

namespace {

// The virtual reader library needs no context; slots carry this placeholder.
constexpr int64_t kPlaceholderContext = 1;

bool establish(Slot& slot) {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(static_cast<DWORD>(slot.scope), nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
    slot.context = static_cast<int64_t>(ctx);
    return true;
}

void release(Slot& slot) {
    if (slot.context != 0) SCardReleaseContext(static_cast<SCARDCONTEXT>(slot.context));
    slot.context = 0;
}

}  // namespace

std::atomic<PcscListing> g_last_listing{PcscListing::kListed};

size_t pcsc_list_readers(const BuildProfile& build, char* buf, size_t room) {
    if (room < 2) return 0;
    SCARDCONTEXT ctx = kPlaceholderContext;
    if (!build.virtual_readers &&
        SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
        g_last_listing = PcscListing::kUnreachable;
        return 0;
    }
    DWORD len = static_cast<DWORD>(room);
    LONG rc = SCardListReaders(ctx, nullptr, buf, &len);
    if (!build.virtual_readers) SCardReleaseContext(ctx);
    g_last_listing = rc == SCARD_S_SUCCESS ? PcscListing::kListed : PcscListing::kNoReaders;
    if (rc != SCARD_S_SUCCESS || len > room) return 0;
    return len;
}

PcscListing pcsc_last_listing() {
    return g_last_listing.load();
}

bool pcsc_context_for_power_on(const BuildProfile& build, Slot& slot) {
    if (build.virtual_readers) {
        slot.context = kPlaceholderContext;
        return true;
    }
    if (slot.context != 0) return true;
    return establish(slot);
}

bool pcsc_context_for_probe(const BuildProfile& build, Slot& slot) {
    if (build.virtual_readers) {
        slot.context = kPlaceholderContext;
        return true;
    }
    release(slot);
    return establish(slot);
}

bool pcsc_context_for_enumeration(const BuildProfile& build, Slot& slot) {
    slot.scope = SCARD_SCOPE_SYSTEM;
    if (build.virtual_readers) {
        slot.context = kPlaceholderContext;
        return true;
    }
    return establish(slot);
}

void pcsc_enumeration_done(const BuildProfile& build, Slot& slot) {
    if (!build.virtual_readers) release(slot);
}

bool pcsc_accept_handle(const BuildProfile& build, Slot& slot) {
    if (build.virtual_readers) {
        // Only what the virtual reader library gives out is one of its cards.
        return slot.handle >= vreader::kHandleFirst && slot.handle <= vreader::kHandleLast;
    }
    // A platform reader must take a power cycle under exclusive access.
    return pcsc_reconnect(slot, SCARD_SHARE_EXCLUSIVE, static_cast<DWORD>(slot.protocol), SCARD_UNPOWER_CARD) ==
           SCARD_S_SUCCESS;
}

bool pcsc_get_text_attribute(const BuildProfile& build, Slot& slot, DWORD id, char* out, size_t room) {
    if (room == 0) return false;
    out[0] = '\0';
    // The virtual reader library keeps no attributes: asking it would only fail.
    if (build.virtual_readers) return false;
    unsigned char buf[256];
    DWORD len = sizeof buf;
    if (SCardGetAttrib(static_cast<SCARDHANDLE>(slot.handle), id, buf, &len) != SCARD_S_SUCCESS) return false;
    if (len > sizeof buf) return false;
    size_t n = strnlen(reinterpret_cast<const char*>(buf), len);
    if (n >= room) n = room - 1;
    std::memcpy(out, buf, n);
    out[n] = '\0';
    return true;
}

LONG pcsc_connect(const BuildProfile& build, Slot& slot, DWORD share_mode) {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    LONG rc = SCardConnect(static_cast<SCARDCONTEXT>(slot.context), slot.reader_name, share_mode,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
    // A context kept from an earlier power-on dies with the pcscd that made it (a
    // restarted service): one more try on a fresh context, which also stays for the
    // next power-on.
    if (rc != SCARD_S_SUCCESS && !build.virtual_readers) {
        release(slot);
        if (!establish(slot)) return rc;
        rc = SCardConnect(static_cast<SCARDCONTEXT>(slot.context), slot.reader_name, share_mode,
                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
    }
    if (rc == SCARD_S_SUCCESS) {
        slot.handle = static_cast<int64_t>(h);
        slot.protocol = static_cast<int32_t>(proto);
    }
    return rc;
}

LONG pcsc_reconnect(Slot& slot, DWORD share_mode, DWORD preferred, DWORD disposition) {
    DWORD proto = 0;
    LONG rc = SCardReconnect(static_cast<SCARDHANDLE>(slot.handle), share_mode, preferred, disposition, &proto);
    if (rc == SCARD_S_SUCCESS) slot.protocol = static_cast<int32_t>(proto);
    return rc;
}

LONG pcsc_status(const BuildProfile& build, Slot& slot, uint8_t* atr, DWORD* atr_len, DWORD* state) {
    char name[200];
    DWORD name_len = sizeof name;
    DWORD proto = 0;
    LONG rc = SCardStatus(static_cast<SCARDHANDLE>(slot.handle), name, &name_len, state, &proto, atr, atr_len);
    // The virtual reader library tells PC/SC programs pcsc-lite's state bits; the
    // server keeps the card states of its own readers: 32 connected, 1 otherwise.
    if (build.virtual_readers) *state = (*state & SCARD_PRESENT) != 0 ? 32 : 1;
    return rc;
}

LONG pcsc_transmit(Slot& slot, const uint8_t* cmd, size_t len, uint8_t* rsp, DWORD* rsp_len) {
    const SCARD_IO_REQUEST* pci = slot.protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    return SCardTransmit(static_cast<SCARDHANDLE>(slot.handle), pci, cmd, static_cast<DWORD>(len), nullptr, rsp,
                         rsp_len);
}

LONG pcsc_disconnect(Slot& slot, DWORD disposition) {
    return SCardDisconnect(static_cast<SCARDHANDLE>(slot.handle), disposition);
}

}  // namespace brix

namespace brix {

bool pcsc_state_absent(const BuildProfile& build, DWORD state) {
    // The virtual readers report 1 when not connected; pcsc-lite reports a bit mask.
    if (build.virtual_readers) return state == 1;
    return state == SCARD_UNKNOWN || (state & SCARD_ABSENT) != 0;
}

}  // namespace brix
