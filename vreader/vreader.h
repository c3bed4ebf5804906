// The virtual reader library: the pcsc-lite API over the readers of cardconfig.txt,
// plus its own start and stop.
#pragma once
#include <PCSC/winscard.h>

namespace brix::vreader {
// Every card handle the library gives out lies in this range (remote readers' from the
// first, serial readers' from 2048), so a program can tell them from any other value.
constexpr SCARDHANDLE kHandleFirst = 1024;
constexpr SCARDHANDLE kHandleLast = 3071;
}  // namespace brix::vreader

extern "C" {
// Reads cardconfig.txt ($BRIX_CARDCONFIG when set) and starts the library. Calling it
// again rebuilds the reader table, keeps the settings the file does not set and
// appends the file's cmd lines. Returns 0.
int initlib(void);
// Returns 0; open connections and ports stay as they are.
int closelib(void);
// The state of a card handle: 32 when its reader is connected, 1 otherwise (the
// library's own values; SCardStatus reports pcsc-lite's SCARD_PRESENT, SCARD_POWERED
// and SCARD_SPECIFIC instead of 32); the protocol value; the answer-to-reset (at most
// *pcbAtrLen bytes; 9 are stored, and a zero after them when there is room). 0 or -1.
LONG SCardState(SCARDHANDLE hCard, LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen);
}
