// What the PC/SC calls of a relay session's power-on path cost through pcscd, each
// timed on its own (median of COUNT rounds), so that the relay's time can be split
// into the element's part and the relay's own:
//   bench_power_pcsc READER COUNT AID_HEX
#include <PCSC/winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One timed call of the power-on path: the label printed for it and one sample in microseconds per
// round.
struct Step {
    const char* name;
    std::vector<double> us;
};

// Takes its own copy, so sorting leaves the caller's samples in round order. An even count yields
// the upper of the two middle values: 10, 20, 30, 40 gives 30. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s READER COUNT AID_HEX\n", argv[0]);
        return 2;
    }
    const char* reader = argv[1];
    int count = std::atoi(argv[2]);
    std::string hex = argv[3];
    // The length byte counts whole bytes of AID_HEX: ten digits give 5, and the loop below then
    // appends five bytes.
    std::vector<BYTE> select = {0x00, 0xA4, 0x04, 0x00, static_cast<BYTE>(hex.size() / 2)};
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        select.push_back(static_cast<BYTE>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    const BYTE app_reset[] = {0x00, 0xD8, 0x00, 0x00, 0x00};
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return 1;
    // The order must match the lap calls in the round below, which fill these entries by position,
    // not by name.
    Step steps[] = {{"SCardConnect (power on)", {}},
                    {"SCardStatus", {}},
                    {"SCardReconnect (warm reset)", {}},
                    {"SCardStatus", {}},
                    {"SELECT", {}},
                    {"application reset", {}},
                    {"SCardDisconnect (power off)", {}}};
    for (int round = 0; round < count; ++round) {
        SCARDHANDLE card = 0;
        DWORD proto = 0;
        BYTE atr[64], rsp[258];
        char name[200];
        DWORD name_len, atr_len, state, rsp_len;
        int k = 0;
        auto t = Clock::now();
        // The PC/SC call is lap's argument, so it has finished before the clock is read here. Each
        // lap also starts the next one, so the few assignments between two calls count towards the
        // later step. A failed call ends the program before any median is printed.
        auto lap = [&](bool ok) {
            auto now = Clock::now();
            steps[k++].us.push_back(std::chrono::duration<double, std::micro>(now - t).count());
            t = now;
            if (!ok) {
                std::fprintf(stderr, "%s failed\n", steps[k - 1].name);
                std::exit(1);
            }
        };
        lap(SCardConnect(ctx, reader, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &proto) ==
            SCARD_S_SUCCESS);
        // SCardStatus overwrites both lengths with the actual sizes, so the buffer sizes are set
        // again before each call.
        name_len = sizeof name, atr_len = sizeof atr;
        lap(SCardStatus(card, name, &name_len, &state, &proto, atr, &atr_len) == SCARD_S_SUCCESS);
        lap(SCardReconnect(card, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                           &proto) == SCARD_S_SUCCESS);
        name_len = sizeof name, atr_len = sizeof atr;
        lap(SCardStatus(card, name, &name_len, &state, &proto, atr, &atr_len) == SCARD_S_SUCCESS);
        // Chosen only now because the reconnect may negotiate the protocol anew.
        const SCARD_IO_REQUEST* pci = proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        rsp_len = sizeof rsp;
        lap(SCardTransmit(card, pci, select.data(), static_cast<DWORD>(select.size()), nullptr, rsp, &rsp_len) ==
            SCARD_S_SUCCESS);
        rsp_len = sizeof rsp;
        lap(SCardTransmit(card, pci, app_reset, sizeof app_reset, nullptr, rsp, &rsp_len) == SCARD_S_SUCCESS);
        // Cutting the power makes the next round's connect a real power-on again.
        lap(SCardDisconnect(card, SCARD_UNPOWER_CARD) == SCARD_S_SUCCESS);
    }
    SCardReleaseContext(ctx);
    for (const Step& s : steps) std::printf("%.0f %s\n", median(s.us), s.name);
    return 0;
}
