// APDU round trips through one PC/SC reader: the same source is linked once against
// pcsc-lite (the baseline) and once against the virtual reader library (a remote
// reader: library, PLIX, brixd, pcscd, sesim).
//   bench_apdu_<kind> READER COUNT
// Prints "<count> <microseconds per round trip>" on success.
#include <PCSC/winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef BENCH_VREADER
#include "vreader/vreader.h"
#endif

// Under callgrind (bench/callgrind.sh) only the loop is counted: the counters are
// zeroed before it and dumped after it. Elsewhere these cost a few instructions.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define COUNT_FROM_HERE() CALLGRIND_ZERO_STATS
#define COUNT_UP_TO_HERE() CALLGRIND_DUMP_STATS
#else
#define COUNT_FROM_HERE()
#define COUNT_UP_TO_HERE()
#endif

namespace {

bool exchange(SCARDHANDLE card, DWORD protocol, const BYTE* cmd, DWORD len) {
    BYTE rsp[258];
    DWORD rsp_len = sizeof rsp;
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    LONG rc = SCardTransmit(card, pci, cmd, len, nullptr, rsp, &rsp_len);
    return rc == SCARD_S_SUCCESS && rsp_len >= 2 && rsp[rsp_len - 2] == 0x90;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s READER COUNT\n", argv[0]);
        return 2;
    }
    const char* reader = argv[1];
    long count = std::strtol(argv[2], nullptr, 10);
    if (count <= 0 || count > 1000000) {
        std::fprintf(stderr, "COUNT must be 1 to 1000000\n");
        return 2;
    }
#ifdef BENCH_VREADER
    initlib();
#endif
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS ||
        SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS) {
        std::fprintf(stderr, "cannot connect to %s\n", reader);
        return 1;
    }
    // The server's access check wants a SELECT first; it also warms both paths up.
    const BYTE select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    const BYTE get_data[] = {0x80, 0xCA, 0x01, 0x01, 0x00};
    if (!exchange(card, protocol, select, sizeof select) || !exchange(card, protocol, get_data, sizeof get_data)) {
        std::fprintf(stderr, "the first exchanges failed\n");
        return 1;
    }
    COUNT_FROM_HERE();
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (!exchange(card, protocol, get_data, sizeof get_data)) {
            std::fprintf(stderr, "exchange %ld failed\n", i);
            return 1;
        }
    }
    COUNT_UP_TO_HERE();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld %.1f\n", count, static_cast<double>(us) / static_cast<double>(count));
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    return 0;
}
