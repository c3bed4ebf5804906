#include "tests/core/fake_pcsc.h"

#include <cstring>

namespace brix::test {

namespace {
std::vector<FakeReader> g_readers;
SCARDHANDLE g_base = 0x10000;
bool g_list_fails = false;
int g_contexts = 0;

FakeReader* by_handle(SCARDHANDLE h) {
    if (h < g_base || static_cast<size_t>(h - g_base) >= g_readers.size()) return nullptr;
    return &g_readers[static_cast<size_t>(h - g_base)];
}
}  // namespace

void reset_fake_readers(std::vector<FakeReader> readers, SCARDHANDLE handle_base) {
    g_readers = std::move(readers);
    g_base = handle_base;
    g_list_fails = false;
    g_contexts = 0;
}

FakeReader& fake_reader(size_t i) {
    return g_readers.at(i);
}
bool fake_list_fails() {
    return g_list_fails;
}
void set_fake_list_fails(bool fails) {
    g_list_fails = fails;
}
int fake_contexts_open() {
    return g_contexts;
}

}  // namespace brix::test

using namespace brix::test;

extern "C" {

// The PC/SC headers refer to these three objects in their SCARD_PCI macros, and the library
// normally supplies them.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) {
    *ctx = 77;
    ++g_contexts;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT) {
    --g_contexts;
    return SCARD_S_SUCCESS;
}

LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR buf, LPDWORD len) {
    if (g_list_fails) return SCARD_E_NO_READERS_AVAILABLE;
    std::string multi;
    for (const FakeReader& r : g_readers) multi += r.name + '\0';
    multi += '\0';
    if (buf && *len < multi.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    if (buf) std::memcpy(buf, multi.data(), multi.size());
    *len = static_cast<DWORD>(multi.size());
    return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT, LPCSTR name, DWORD, DWORD, LPSCARDHANDLE h, LPDWORD proto) {
    for (size_t i = 0; i < g_readers.size(); ++i) {
        FakeReader& r = g_readers[i];
        if (r.name != name) continue;
        if (!r.card_present) return SCARD_E_NO_SMARTCARD;
        *h = g_base + i;
        *proto = r.protocol;
        ++r.connects;
        ++r.open_handles;
        return SCARD_S_SUCCESS;
    }
    return SCARD_E_UNKNOWN_READER;
}

LONG SCardReconnect(SCARDHANDLE h, DWORD share, DWORD, DWORD disposition, LPDWORD proto) {
    FakeReader* r = by_handle(h);
    if (!r) return SCARD_E_INVALID_HANDLE;
    if (share == SCARD_SHARE_EXCLUSIVE && r->refuse_exclusive_reconnect) return SCARD_E_SHARING_VIOLATION;
    ++r->reconnects;
    r->dispositions.push_back(disposition);
    *proto = r->protocol;
    return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE h, DWORD disposition) {
    FakeReader* r = by_handle(h);
    if (!r) return SCARD_E_INVALID_HANDLE;
    ++r->disconnects;
    --r->open_handles;
    r->dispositions.push_back(disposition);
    return SCARD_S_SUCCESS;
}

LONG SCardStatus(SCARDHANDLE h, LPSTR, LPDWORD, LPDWORD state, LPDWORD proto, LPBYTE atr, LPDWORD atr_len) {
    FakeReader* r = by_handle(h);
    if (!r || r->fail_status) return SCARD_E_INVALID_HANDLE;
    if (*atr_len < r->atr.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(atr, r->atr.data(), r->atr.size());
    *atr_len = static_cast<DWORD>(r->atr.size());
    *state = r->card_present ? (SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC) : SCARD_ABSENT;
    *proto = r->protocol;
    return SCARD_S_SUCCESS;
}

LONG SCardGetAttrib(SCARDHANDLE h, DWORD id, LPBYTE out, LPDWORD len) {
    FakeReader* r = by_handle(h);
    if (!r) return SCARD_E_INVALID_HANDLE;
    const std::string* v = id == 0x10100   ? &r->vendor
                           : id == 0x10101 ? &r->ifd_type
                           : id == 0x10103 ? &r->ifd_serial
                                           : nullptr;
    if (!v || v->empty()) return SCARD_E_UNSUPPORTED_FEATURE;
    if (*len < v->size() + 1) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(out, v->c_str(), v->size() + 1);
    *len = static_cast<DWORD>(v->size() + 1);
    return SCARD_S_SUCCESS;
}

LONG SCardTransmit(SCARDHANDLE h, const SCARD_IO_REQUEST*, LPCBYTE cmd, DWORD len, SCARD_IO_REQUEST*, LPBYTE rsp,
                   LPDWORD rsp_len) {
    FakeReader* r = by_handle(h);
    if (!r) return SCARD_E_INVALID_HANDLE;
    Bytes c(cmd, cmd + len);
    r->commands.push_back(c);
    if (r->fail_transmit) return SCARD_E_NOT_TRANSACTED;
    Bytes a = r->answer(c);
    if (*rsp_len < a.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(rsp, a.data(), a.size());
    *rsp_len = static_cast<DWORD>(a.size());
    return SCARD_S_SUCCESS;
}

}  // extern "C"
