// The PC/SC functions the server core and PC/SC programs call, over the virtual
// reader table: argument checks and the handle arithmetic here, the transports in
// their own files. Failures carry pcsc-lite's codes, which libvreader.so.0 turns into
// its designed -1 (dialect.h).
#include <PCSC/reader.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "vreader/dialect.h"
#include "vreader/out_buffer.h"
#include "vreader/presence.h"
#include "vreader/reader_table.h"
#include "vreader/vreader.h"

using brix::vreader::connect_result_code;
using brix::vreader::ConnectResult;
using brix::vreader::face_code;
using brix::vreader::HandleRef;
using brix::vreader::library;
using brix::vreader::ReaderKind;
using brix::vreader::VirtualReader;

namespace {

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
// gets a zero after the bytes when it has room for it.
LONG report_state(SCARDHANDLE handle, DWORD connected_state, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                  LPDWORD atr_len, LPSTR name_buf, LPDWORD name_len) {
    if (state) *state = kStateAbsent;
    HandleRef ref;
    VirtualReader* r = connected_reader(handle, &ref);
    if (!r) return SCARD_E_INVALID_HANDLE;
    uint8_t bytes[brix::vreader::kMaxCardAtr] = {};
    size_t bytes_len;
    {
        std::lock_guard<std::mutex> io(r->io);
        // The drop-in tells a card that went away, as pcsc-lite does, until the handle
        // is disconnected.
        if (brix::vreader::speaks_pcsc_lite() && !brix::vreader::connected_card_reachable(*r, ref.kind))
            return SCARD_W_REMOVED_CARD;
        bytes_len = brix::vreader::shown_atr(ref.kind, ref.number, r->atr, bytes);
    }
    const char* name = library().table.name(ref.number);
    size_t name_size = std::strlen(name) + 1;
    bool want_name = name_len != nullptr;
    bool want_atr = atr_len != nullptr;
    if ((want_name && !brix::vreader::out_fits(name_buf, name_len, name_size)) ||
        (want_atr && !brix::vreader::out_fits(atr, atr_len, bytes_len))) {
        if (want_name && name_buf && *name_len != SCARD_AUTOALLOCATE) *name_len = static_cast<DWORD>(name_size);
        if (want_atr && atr && *atr_len != SCARD_AUTOALLOCATE) *atr_len = static_cast<DWORD>(bytes_len);
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    bool zero_fits = want_atr && atr && !brix::vreader::out_autoallocate(atr, atr_len) && *atr_len > bytes_len;
    if (want_name && !brix::vreader::out_deliver(name_buf, name_len, name, name_size)) return SCARD_E_NO_MEMORY;
    if (want_atr) {
        if (!brix::vreader::out_deliver(atr, atr_len, bytes, bytes_len)) return SCARD_E_NO_MEMORY;
        if (zero_fits) atr[bytes_len] = 0;
    }
    if (state) *state = connected_state;
    if (protocol) *protocol = static_cast<DWORD>(library().settings.protocol);
    return SCARD_S_SUCCESS;
}

LONG list_readers(LPSTR mszReaders, LPDWORD pcchReaders) {
    if (!pcchReaders) return SCARD_E_INVALID_PARAMETER;
    const brix::vreader::ReaderTable& table = library().table;
    // pcsc-lite has no empty list: it says there is no reader.
    if (table.size() == 0 && brix::vreader::speaks_pcsc_lite()) return SCARD_E_NO_READERS_AVAILABLE;
    std::string list;
    for (size_t i = 1; i <= table.size(); i++) {
        list += table.name(static_cast<int>(i));
        list += '\0';
    }
    list += '\0';
    if (brix::vreader::out_deliver(mszReaders, pcchReaders, list.data(), list.size())) return SCARD_S_SUCCESS;
    return brix::vreader::out_autoallocate(mszReaders, pcchReaders) ? SCARD_E_NO_MEMORY : SCARD_E_INSUFFICIENT_BUFFER;
}

LONG connect_reader(LPCSTR szReader, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    if (!phCard) return SCARD_E_INVALID_PARAMETER;
    *phCard = 0;
    if (!szReader) return SCARD_E_INVALID_PARAMETER;
    ReaderKind kind = brix::vreader::reader_kind(szReader);
    if (kind == ReaderKind::kInvalid) return SCARD_E_UNKNOWN_READER;
    brix::vreader::LibraryState& lib = library();
    int number = lib.table.find(szReader);
    VirtualReader* r = lib.table.reader(number);
    if (!r) return SCARD_E_UNKNOWN_READER;
    const char* name = lib.table.name(number);
    const bool own_atr = brix::vreader::speaks_pcsc_lite();
    std::lock_guard<std::mutex> io(r->io);
    if (r->connected) return SCARD_E_SHARING_VIOLATION;
    ConnectResult result;
    if (kind == ReaderKind::kSerial) {
        result = r->serial.connect(name, lib.settings);
        if (result == ConnectResult::kConnected && own_atr && lib.settings.satr)
            r->serial.ask_atr(lib.settings, &r->atr);
    } else {
        result = r->remote.connect(name, lib.settings, own_atr ? &r->atr : nullptr);
    }
    if (result != ConnectResult::kConnected) return connect_result_code(result);
    r->connected = true;
    r->card_gone = false;
    *phCard = brix::vreader::handle_of(kind, number);
    if (pdwActiveProtocol) *pdwActiveProtocol = static_cast<DWORD>(lib.settings.protocol);
    return SCARD_S_SUCCESS;
}

LONG transmit(SCARDHANDLE hCard, LPCBYTE pbSendBuffer, DWORD cbSendLength, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
    if (!pcbRecvLength) return SCARD_E_INVALID_PARAMETER;
    size_t room = *pcbRecvLength;
    *pcbRecvLength = 0;
    HandleRef ref;
    VirtualReader* r = connected_reader(hCard, &ref);
    if (!r) return SCARD_E_INVALID_HANDLE;
    if (!pbRecvBuffer || (!pbSendBuffer && cbSendLength > 0)) return SCARD_E_INVALID_PARAMETER;
    brix::vreader::LibraryState& lib = library();
    const bool pcsc = brix::vreader::speaks_pcsc_lite();
    std::lock_guard<std::mutex> io(r->io);
    if (pcsc && r->card_gone) return SCARD_W_REMOVED_CARD;
    size_t got = 0;
    LONG rc = ref.kind == ReaderKind::kSerial
                  ? r->serial.transmit(pbSendBuffer, cbSendLength, pbRecvBuffer, room, &got, lib.settings)
                  : r->remote.transmit(pbSendBuffer, cbSendLength, pbRecvBuffer, room, &got);
    const bool broken = ref.kind == ReaderKind::kRemote && !r->remote.is_open();
    if (pcsc) {
        // The handle stays until the program disconnects it, telling that its card is
        // gone, as pcsc-lite's does.
        if (broken || rc == SCARD_W_REMOVED_CARD) r->card_gone = true;
    } else if (broken) {
        // A remote reader whose connection broke on sending is no longer connected.
        r->connected = false;
    }
    // pcsc-lite tells the length a response needs.
    if (rc == SCARD_S_SUCCESS || (rc == SCARD_E_INSUFFICIENT_BUFFER && pcsc && got > 0))
        *pcbRecvLength = static_cast<DWORD>(got);
    return rc;
}

// The card's answer-to-reset, the one attribute a virtual reader has.
LONG get_attrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
    HandleRef ref;
    VirtualReader* r = connected_reader(hCard, &ref);
    if (!r) return SCARD_E_INVALID_HANDLE;
    if (!pcbAttrLen) return SCARD_E_INVALID_PARAMETER;
    if (dwAttrId != SCARD_ATTR_ATR_STRING) return SCARD_E_UNSUPPORTED_FEATURE;
    uint8_t bytes[brix::vreader::kMaxCardAtr] = {};
    size_t len;
    {
        std::lock_guard<std::mutex> io(r->io);
        if (!brix::vreader::connected_card_reachable(*r, ref.kind)) return SCARD_W_REMOVED_CARD;
        len = brix::vreader::shown_atr(ref.kind, ref.number, r->atr, bytes);
    }
    if (brix::vreader::out_deliver(pbAttr, pcbAttrLen, bytes, len)) return SCARD_S_SUCCESS;
    return brix::vreader::out_autoallocate(pbAttr, pcbAttrLen) ? SCARD_E_NO_MEMORY : SCARD_E_INSUFFICIENT_BUFFER;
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

int closelib(void) {
    return 0;
}

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    // Programs written for pcsc-lite never call initlib: the first context starts us.
    if (!g_started.load()) {
        std::lock_guard<std::mutex> lock(g_start_mutex);
        if (!g_started.load()) start_locked();
    }
    if (!phContext) return face_code(SCARD_E_INVALID_PARAMETER);
    *phContext = kContext;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT) {
    return SCARD_S_SUCCESS;
}

LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
    return face_code(list_readers(mszReaders, pcchReaders));
}

LONG SCardConnect(SCARDCONTEXT, LPCSTR szReader, DWORD, DWORD, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    return face_code(connect_reader(szReader, phCard, pdwActiveProtocol));
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD, DWORD, DWORD, LPDWORD pdwActiveProtocol) {
    HandleRef ref;
    if (brix::vreader::speaks_pcsc_lite() ? !connected_reader(hCard, &ref)
                                          : brix::vreader::handle_split(hCard).kind == ReaderKind::kInvalid)
        return face_code(SCARD_E_INVALID_HANDLE);
    if (pdwActiveProtocol) *pdwActiveProtocol = static_cast<DWORD>(library().settings.protocol);
    return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD) {
    HandleRef ref = brix::vreader::handle_split(hCard);
    if (ref.kind == ReaderKind::kInvalid) return face_code(SCARD_E_INVALID_HANDLE);
    brix::vreader::LibraryState& lib = library();
    VirtualReader* r = lib.table.reader(ref.number);
    // A handle of a reader the table does not hold has nothing open to close.
    if (!r) return SCARD_S_SUCCESS;
    std::lock_guard<std::mutex> io(r->io);
    if (ref.kind == ReaderKind::kSerial) {
        r->serial.disconnect(lib.settings);
    } else {
        r->remote.close();
    }
    r->connected = false;
    r->card_gone = false;
    return SCARD_S_SUCCESS;
}

LONG SCardState(SCARDHANDLE hCard, LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    return face_code(report_state(hCard, kStateConnected, pdwState, pdwProtocol, pbAtr, pcbAtrLen, nullptr, nullptr));
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState, LPDWORD pdwProtocol,
                 LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    return face_code(
        report_state(hCard, kPcscStateConnected, pdwState, pdwProtocol, pbAtr, pcbAtrLen, szReaderName, pcchReaderLen));
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST*, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   SCARD_IO_REQUEST*, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
    return face_code(transmit(hCard, pbSendBuffer, cbSendLength, pbRecvBuffer, pcbRecvLength));
}

// libvreader.so.0 has no attributes; the drop-in has the card's answer-to-reset.
LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
    if (!brix::vreader::speaks_pcsc_lite()) return -1;
    return get_attrib(hCard, dwAttrId, pbAttr, pcbAttrLen);
}

}  // extern "C"
