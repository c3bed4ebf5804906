// The server core's only door to a PC/SC layer. The console build links the project's
// virtual reader library behind <PCSC/winscard.h>, the platform build links pcsc-lite;
// every rule in which the two builds differ lives in pcsc_seam.cpp.
#pragma once
#include <PCSC/winscard.h>

#include <cstddef>
#include <cstdint>

#include "core/settings.h"
#include "core/slots.h"

namespace brix {

// Attribute identifiers asked during identification.
constexpr DWORD kAttrVendorName = 0x10100;
constexpr DWORD kAttrVendorIfdType = 0x10101;
constexpr DWORD kAttrIfdSerialNo = 0x10103;

// Lists the PC/SC readers as a multi-string into buf (room bytes). Returns the bytes
// written, 0 when the listing failed or is empty.
size_t pcsc_list_readers(const BuildProfile& build, char* buf, size_t room);
// How the last listing went: the PC/SC service reached and its readers listed, reached
// with no reader, or not reached at all.
enum class PcscListing { kListed, kNoReaders, kUnreachable };
PcscListing pcsc_last_listing();

// Context of a PC/SC slot before it connects: at power-on (only when it has none) and
// at identification (always anew). False when no context could be had.
bool pcsc_context_for_power_on(const BuildProfile& build, Slot& slot);
bool pcsc_context_for_probe(const BuildProfile& build, Slot& slot);
// Context for one reader during enumeration, released by pcsc_enumeration_done.
bool pcsc_context_for_enumeration(const BuildProfile& build, Slot& slot);
void pcsc_enumeration_done(const BuildProfile& build, Slot& slot);

// Whether a handle connected during enumeration belongs to a reader that can be
// offered; may update the slot's protocol.
bool pcsc_accept_handle(const BuildProfile& build, Slot& slot);

// Reads a text attribute into out (room bytes, always terminated). False on failure.
bool pcsc_get_text_attribute(const BuildProfile& build, Slot& slot, DWORD id, char* out, size_t room);

// The plain PC/SC calls, on the slot's own context and handle.
LONG pcsc_connect(const BuildProfile& build, Slot& slot, DWORD share_mode);
LONG pcsc_reconnect(Slot& slot, DWORD share_mode, DWORD preferred, DWORD disposition);
LONG pcsc_status(const BuildProfile& build, Slot& slot, uint8_t* atr, DWORD* atr_len, DWORD* state);
LONG pcsc_transmit(Slot& slot, const uint8_t* cmd, size_t len, uint8_t* rsp, DWORD* rsp_len);
LONG pcsc_disconnect(Slot& slot, DWORD disposition);

}  // namespace brix

namespace brix {
// Whether a status state means that no card is in the reader.
bool pcsc_state_absent(const BuildProfile& build, DWORD state);
}  // namespace brix
