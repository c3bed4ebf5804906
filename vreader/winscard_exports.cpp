// The PC/SC functions the server core and PC/SC programs call, over the virtual
// reader table: argument checks and the handle arithmetic here, the transports in
// their own files. Every failure is -1.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "vreader/out_buffer.h"
#include "vreader/reader_table.h"
#include "vreader/vreader.h"

using brix::vreader::HandleRef;
using brix::vreader::library;
using brix::vreader::ReaderKind;
using brix::vreader::VirtualReader;

namespace {

constexpr LONG kFailure = -1;
constexpr SCARDCONTEXT kContext = 1;
// SCardState keeps the library's own card states: 32 for a connected reader, 1
// otherwise. SCardStatus answers programs written for pcsc-lite, which test bits of
// its state mask: a connected reader holds a card that is there, powered and talking
// its one protocol. 1 is SCARD_UNKNOWN in both.
constexpr DWORD kStateConnected = 32;
constexpr DWORD kStateAbsent = 1;
constexpr DWORD kPcscStateConnected = SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC;

std::mutex g_start_mutex;
std::atomic<bool> g_started{false};

void start_locked() {
    brix::vreader::ReaderNames names;
    brix::vreader::LibraryState& lib = library();
    brix::vreader::cardconfig_read(brix::vreader::cardconfig_path(), names, lib.settings);
    lib.table.rebuild(names);
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        std::_Exit(-1);
    }
    g_started.store(true);
}

// The connected reader behind a card handle, or nullptr.
VirtualReader* connected_reader(SCARDHANDLE handle, HandleRef* ref) {
    *ref = brix::vreader::handle_split(handle);
    if (ref->kind == ReaderKind::kInvalid) return nullptr;
    VirtualReader* r = library().table.reader(ref->number);
    return r && r->connected ? r : nullptr;
}

// Stores state, protocol and answer-to-reset of a connected reader. The ATR buffer
// gets a zero after the nine bytes when it has room for it.
LONG report_state(SCARDHANDLE handle, DWORD connected_state, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                  LPDWORD atr_len, LPSTR name_buf, LPDWORD name_len) {
    if (state) *state = kStateAbsent;
    HandleRef ref;
    if (!connected_reader(handle, &ref)) return kFailure;
    const char* name = library().table.name(ref.number);
    size_t name_size = std::strlen(name) + 1;
    uint8_t bytes[brix::vreader::kAtrLength + 1] = {};
    brix::vreader::build_atr(ref.kind, ref.number, bytes);
    bool want_name = name_len != nullptr;
    bool want_atr = atr_len != nullptr;
    if ((want_name && !brix::vreader::out_fits(name_buf, name_len, name_size)) ||
        (want_atr && !brix::vreader::out_fits(atr, atr_len, brix::vreader::kAtrLength))) {
        if (want_name && name_buf && *name_len != SCARD_AUTOALLOCATE) *name_len = static_cast<DWORD>(name_size);
        if (want_atr && atr && *atr_len != SCARD_AUTOALLOCATE) *atr_len = brix::vreader::kAtrLength;
        return kFailure;
    }
    bool zero_fits = want_atr && atr && !brix::vreader::out_autoallocate(atr, atr_len) &&
                     *atr_len > brix::vreader::kAtrLength;
    if (want_name && !brix::vreader::out_deliver(name_buf, name_len, name, name_size)) return kFailure;
    if (want_atr) {
        if (!brix::vreader::out_deliver(atr, atr_len, bytes, brix::vreader::kAtrLength)) return kFailure;
        if (zero_fits) atr[brix::vreader::kAtrLength] = 0;
    }
    if (state) *state = connected_state;
    if (protocol) *protocol = static_cast<DWORD>(library().settings.protocol);
    return SCARD_S_SUCCESS;
}

}  // namespace

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {0, 0};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {0, 0};
const SCARD_IO_REQUEST g_rgSCardRawPci = {0, 0};

int initlib(void) {
    std::lock_guard<std::mutex> lock(g_start_mutex);
    start_locked();
    return 0;
}

int closelib(void) { return 0; }

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    // Programs written for pcsc-lite never call initlib: the first context starts us.
    if (!g_started.load()) {
        std::lock_guard<std::mutex> lock(g_start_mutex);
        if (!g_started.load()) start_locked();
    }
    if (!phContext) return kFailure;
    *phContext = kContext;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT) { return SCARD_S_SUCCESS; }

LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
    if (!pcchReaders) return kFailure;
    const brix::vreader::ReaderTable& table = library().table;
    std::string list;
    for (size_t i = 1; i <= table.size(); i++) {
        list += table.name(static_cast<int>(i));
        list += '\0';
    }
    list += '\0';
    return brix::vreader::out_deliver(mszReaders, pcchReaders, list.data(), list.size()) ? SCARD_S_SUCCESS
                                                                                          : kFailure;
}

LONG SCardConnect(SCARDCONTEXT, LPCSTR szReader, DWORD, DWORD, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    if (!phCard) return kFailure;
    *phCard = 0;
    if (!szReader) return kFailure;
    ReaderKind kind = brix::vreader::reader_kind(szReader);
    if (kind == ReaderKind::kInvalid) return kFailure;
    brix::vreader::LibraryState& lib = library();
    int number = lib.table.find(szReader);
    VirtualReader* r = lib.table.reader(number);
    if (!r) return kFailure;
    const char* name = lib.table.name(number);
    if (kind == ReaderKind::kSerial) {
        if (r->serial.connect(name, lib.settings) != 1) return kFailure;
    } else {
        if (r->connected || r->remote.connect(name, lib.settings) != 0) return kFailure;
    }
    r->connected = true;
    *phCard = brix::vreader::handle_of(kind, number);
    if (pdwActiveProtocol) *pdwActiveProtocol = static_cast<DWORD>(lib.settings.protocol);
    return SCARD_S_SUCCESS;
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD, DWORD, DWORD, LPDWORD pdwActiveProtocol) {
    if (brix::vreader::handle_split(hCard).kind == ReaderKind::kInvalid) return kFailure;
    if (pdwActiveProtocol) *pdwActiveProtocol = static_cast<DWORD>(library().settings.protocol);
    return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD) {
    HandleRef ref = brix::vreader::handle_split(hCard);
    if (ref.kind == ReaderKind::kInvalid) return kFailure;
    brix::vreader::LibraryState& lib = library();
    VirtualReader* r = lib.table.reader(ref.number);
    // A handle of a reader the table does not hold has nothing open to close.
    if (!r) return SCARD_S_SUCCESS;
    if (ref.kind == ReaderKind::kSerial) {
        r->serial.disconnect(lib.settings);
    } else {
        r->remote.close();
    }
    r->connected = false;
    return SCARD_S_SUCCESS;
}

LONG SCardState(SCARDHANDLE hCard, LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    return report_state(hCard, kStateConnected, pdwState, pdwProtocol, pbAtr, pcbAtrLen, nullptr, nullptr);
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                 LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    return report_state(hCard, kPcscStateConnected, pdwState, pdwProtocol, pbAtr, pcbAtrLen, szReaderName,
                        pcchReaderLen);
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST*, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   SCARD_IO_REQUEST*, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
    if (!pcbRecvLength) return kFailure;
    size_t room = *pcbRecvLength;
    *pcbRecvLength = 0;
    HandleRef ref;
    VirtualReader* r = connected_reader(hCard, &ref);
    if (!r || !pbRecvBuffer || (!pbSendBuffer && cbSendLength > 0)) return kFailure;
    brix::vreader::LibraryState& lib = library();
    size_t got = 0;
    int rc = ref.kind == ReaderKind::kSerial
                 ? r->serial.transmit(pbSendBuffer, cbSendLength, pbRecvBuffer, room, &got, lib.settings)
                 : r->remote.transmit(pbSendBuffer, cbSendLength, pbRecvBuffer, room, &got);
    // A remote reader whose connection broke on sending is no longer connected.
    if (ref.kind == ReaderKind::kRemote && !r->remote.is_open()) r->connected = false;
    if (rc != 0) return kFailure;
    *pcbRecvLength = static_cast<DWORD>(got);
    return SCARD_S_SUCCESS;
}

LONG SCardGetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD) { return kFailure; }

}  // extern "C"
