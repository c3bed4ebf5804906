// Placeholder exports until the virtual readers exist: an empty reader table.
#include <cstring>

#include "vreader/vreader.h"

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {0, 0};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {0, 0};
const SCARD_IO_REQUEST g_rgSCardRawPci = {0, 0};

int initlib(void) { return 0; }
int closelib(void) { return 0; }

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) {
    if (ctx) *ctx = 1;
    return 0;
}
LONG SCardReleaseContext(SCARDCONTEXT) { return 0; }
LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR buf, LPDWORD len) {
    if (!len) return -1;
    if (buf) {
        if (*len < 1) return -1;
        buf[0] = '\0';
    }
    *len = 1;
    return 0;
}
LONG SCardConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE h, LPDWORD) {
    if (h) *h = 0;
    return -1;
}
LONG SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) { return -1; }
LONG SCardDisconnect(SCARDHANDLE, DWORD) { return -1; }
LONG SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD state, LPDWORD, LPBYTE, LPDWORD) {
    if (state) *state = 1;
    return -1;
}
LONG SCardGetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD) { return -1; }
LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD) {
    return -1;
}
}
