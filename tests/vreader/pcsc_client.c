/* A PC/SC program written for pcsc-lite and linked with it: lists the readers, waits
 * for a card in the first one, connects, sends one APDU and disconnects. The drop-in
 * test runs it with the project's libpcsclite.so.1 in its place. */
#include <PCSC/winscard.h>
#include <stdio.h>
#include <string.h>

/* Makes one straight pass through the PC/SC calls and prints a labelled line for each result,
   which a caller can compare as text. Each checked call has its own exit code, 1 to 9 in call
   order, and the first failure ends the run at once. The reader list is kept until after the
   disconnect, since its first name serves both the status wait and the connect. */
static void print_bytes(const char* label, const unsigned char* p, unsigned long n) {
    printf("%s:", label);
    for (unsigned long i = 0; i < n; i++) printf(" %02X", p[i]);
    printf("\n");
}

int main(void) {
    SCARDCONTEXT ctx;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &ctx) != SCARD_S_SUCCESS) return 1;

    char* readers = NULL;
    /* With this length the library allocates the list itself and stores its address through the
       cast argument; SCardFreeMemory gives it back on the same context. */
    DWORD len = SCARD_AUTOALLOCATE;
    if (SCardListReaders(ctx, NULL, (LPSTR)&readers, &len) != SCARD_S_SUCCESS) return 2;
    /* The names lie end to end and an empty one closes the list: after "COM4/dropin" the step is
       11 + 1 bytes, to the next name. */
    for (const char* r = readers; *r; r += strlen(r) + 1) printf("reader: %s\n", r);

    SCARD_READERSTATE rs[2];
    memset(rs, 0, sizeof rs);
    rs[0].szReader = readers;
    rs[0].dwCurrentState = SCARD_STATE_UNAWARE;
    /* A name pcsc-lite reserves for changes in the set of readers, not a reader itself; its result
       is not looked at. */
    rs[1].szReader = "\\\\?PnP?\\Notification";
    rs[1].dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(ctx, 1000, rs, 2) != SCARD_S_SUCCESS) return 3;
    printf("present: %d\n", (rs[0].dwEventState & SCARD_STATE_PRESENT) != 0);
    print_bytes("event ATR", rs[0].rgbAtr, rs[0].cbAtr);

    SCARDHANDLE card;
    DWORD proto = 0;
    if (SCardConnect(ctx, readers, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &proto) !=
        SCARD_S_SUCCESS)
        return 4;
    printf("handle: %ld protocol: %lu\n", (long)card, (unsigned long)proto);

    char* name = NULL;
    DWORD name_len = SCARD_AUTOALLOCATE;
    unsigned char atr[MAX_ATR_SIZE];
    DWORD atr_len = sizeof atr;
    DWORD state = 0;
    if (SCardStatus(card, (LPSTR)&name, &name_len, &state, &proto, atr, &atr_len) != SCARD_S_SUCCESS) return 5;
    printf("status: %s %lu\n", name, (unsigned long)state);
    print_bytes("ATR", atr, atr_len);
    SCardFreeMemory(ctx, name);

    /* The header has to match the protocol the connect settled on, not the two that were offered. */
    const SCARD_IO_REQUEST* pci = proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    unsigned char cmd[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    /* Room for 256 data bytes and the two status bytes. */
    unsigned char rsp[258];
    DWORD rsp_len = sizeof rsp;
    if (SCardBeginTransaction(card) != SCARD_S_SUCCESS) return 6;
    if (SCardTransmit(card, pci, cmd, sizeof cmd, NULL, rsp, &rsp_len) != SCARD_S_SUCCESS) return 7;
    print_bytes("response", rsp, rsp_len);
    SCardEndTransaction(card, SCARD_LEAVE_CARD);

    if (SCardDisconnect(card, SCARD_UNPOWER_CARD) != SCARD_S_SUCCESS) return 8;
    SCardFreeMemory(ctx, readers);
    if (SCardReleaseContext(ctx) != SCARD_S_SUCCESS) return 9;
    printf("done: %s\n", pcsc_stringify_error(SCARD_S_SUCCESS));
    return 0;
}
