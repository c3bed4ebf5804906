// The rest of the pcsc-lite API, so that programs written for pcsc-lite load and run
// over the virtual readers: card presence events, transactions, reader groups,
// library-allocated buffers and error texts. No reader ever comes or goes. In
// libvreader.so.0 every reader of the table holds its card for good, so a wait only
// ends by its time limit or by SCardCancel (or at once, when it has nothing to watch);
// in the drop-in a card is present where it can be reached now (presence.h), and a
// wait ends when that changes.
#include <PCSC/winscard.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vreader/dialect.h"
#include "vreader/out_buffer.h"
#include "vreader/presence.h"
#include "vreader/reader_table.h"
#include "vreader/vreader.h"

using brix::vreader::face_code;
using brix::vreader::library;
using brix::vreader::ReaderKind;

namespace {

constexpr SCARDCONTEXT kContext = 1;
constexpr char kPnpReader[] = "\\\\?PnP?\\Notification";
constexpr DWORD kStateBits = SCARD_STATE_EMPTY | SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE |
                             SCARD_STATE_UNAVAILABLE | SCARD_STATE_UNKNOWN | SCARD_STATE_MUTE;
constexpr int kWaitSliceMs = 200;

// Waiters of SCardGetStatusChange and their cancellation.
std::mutex g_wait_mutex;
std::condition_variable g_wait_cv;
unsigned long g_cancel_generation = 0;

// The state of a listed reader as the designed library sees it: the card of every
// valid reader is there.
DWORD designed_state(int number, ReaderKind kind, SCARD_READERSTATE& rs) {
    if (kind == ReaderKind::kInvalid) return SCARD_STATE_EMPTY;
    DWORD now = SCARD_STATE_PRESENT;
    if (library().table.reader(number)->connected) now |= SCARD_STATE_INUSE;
    brix::vreader::build_atr(kind, number, rs.rgbAtr);
    rs.cbAtr = brix::vreader::kAtrLength;
    return now;
}

// The state of a listed reader as it is now (looked at, or cached for a moment).
DWORD true_state(int number, ReaderKind kind, SCARD_READERSTATE& rs) {
    brix::vreader::CardAtr card;
    brix::vreader::Presence p = brix::vreader::reader_presence(library(), number, &card);
    if (p == brix::vreader::Presence::kUnavailable) return SCARD_STATE_UNAVAILABLE;
    if (p == brix::vreader::Presence::kEmpty) return SCARD_STATE_EMPTY;
    DWORD now = SCARD_STATE_PRESENT;
    if (library().table.reader(number)->connected) now |= SCARD_STATE_INUSE;
    uint8_t bytes[brix::vreader::kMaxCardAtr];
    size_t len = brix::vreader::shown_atr(kind, number, card, bytes);
    static_assert(sizeof rs.rgbAtr >= brix::vreader::kMaxCardAtr, "room for any answer-to-reset");
    std::memcpy(rs.rgbAtr, bytes, len);
    rs.cbAtr = static_cast<DWORD>(len);
    return now;
}

// Fills one entry's event state; true when it differs from what the caller knew.
bool evaluate(SCARD_READERSTATE& rs) {
    if (rs.dwCurrentState & SCARD_STATE_IGNORE) return false;
    if (std::strcmp(rs.szReader, kPnpReader) == 0) {
        // No reader ever comes or goes.
        rs.dwEventState = rs.dwCurrentState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        return false;
    }
    brix::vreader::ReaderTable& table = library().table;
    int number = table.find(rs.szReader);
    DWORD now = SCARD_STATE_UNKNOWN;
    rs.cbAtr = 0;
    if (number > 0) {
        ReaderKind kind = brix::vreader::reader_kind(rs.szReader);
        now = brix::vreader::speaks_pcsc_lite() ? true_state(number, kind, rs) : designed_state(number, kind, rs);
    }
    bool changed = (rs.dwCurrentState & kStateBits) != now;
    rs.dwEventState = now | (changed ? SCARD_STATE_CHANGED : 0);
    return changed;
}

bool evaluate_all(SCARD_READERSTATE* states, DWORD n) {
    bool changed = false;
    for (DWORD i = 0; i < n; i++) changed = evaluate(states[i]) || changed;
    return changed;
}

bool handle_connected(SCARDHANDLE h) {
    brix::vreader::HandleRef ref = brix::vreader::handle_split(h);
    if (ref.kind == ReaderKind::kInvalid) return false;
    brix::vreader::VirtualReader* r = library().table.reader(ref.number);
    return r && r->connected;
}

struct ErrorText {
    LONG code;
    const char* text;
};

const ErrorText kErrors[] = {
    {SCARD_S_SUCCESS, "Command successful."},
    {SCARD_F_INTERNAL_ERROR, "Internal error."},
    {SCARD_E_CANCELLED, "Command cancelled."},
    {SCARD_E_INVALID_HANDLE, "Invalid handle."},
    {SCARD_E_INVALID_PARAMETER, "Invalid parameter given."},
    {SCARD_E_INVALID_TARGET, "Invalid target given."},
    {SCARD_E_NO_MEMORY, "Not enough memory."},
    {SCARD_F_WAITED_TOO_LONG, "Waited too long."},
    {SCARD_E_INSUFFICIENT_BUFFER, "Insufficient buffer."},
    {SCARD_E_UNKNOWN_READER, "Unknown reader specified."},
    {SCARD_E_TIMEOUT, "Command timeout."},
    {SCARD_E_SHARING_VIOLATION, "Sharing violation."},
    {SCARD_E_NO_SMARTCARD, "No smart card inserted."},
    {SCARD_E_UNKNOWN_CARD, "Unknown card."},
    {SCARD_E_CANT_DISPOSE, "Cannot dispose handle."},
    {SCARD_E_PROTO_MISMATCH, "Card protocol mismatch."},
    {SCARD_E_NOT_READY, "Subsystem not ready."},
    {SCARD_E_INVALID_VALUE, "Invalid value given."},
    {SCARD_E_SYSTEM_CANCELLED, "System cancelled."},
    {SCARD_F_COMM_ERROR, "RPC transport error."},
    {SCARD_F_UNKNOWN_ERROR, "Unknown error."},
    {SCARD_E_INVALID_ATR, "Invalid ATR."},
    {SCARD_E_NOT_TRANSACTED, "Transaction failed."},
    {SCARD_E_READER_UNAVAILABLE, "Reader is unavailable."},
    {SCARD_E_PCI_TOO_SMALL, "PCI struct too small."},
    {SCARD_E_READER_UNSUPPORTED, "Reader is unsupported."},
    {SCARD_E_DUPLICATE_READER, "Reader already exists."},
    {SCARD_E_CARD_UNSUPPORTED, "Card is unsupported."},
    {SCARD_E_NO_SERVICE, "Service not available."},
    {SCARD_E_SERVICE_STOPPED, "Service was stopped."},
    {SCARD_E_NO_READERS_AVAILABLE, "Cannot find a smart card reader."},
    {SCARD_E_UNSUPPORTED_FEATURE, "Feature not supported."},
    {SCARD_W_UNSUPPORTED_CARD, "Card is not supported."},
    {SCARD_W_UNRESPONSIVE_CARD, "Card is unresponsive."},
    {SCARD_W_UNPOWERED_CARD, "Card is unpowered."},
    {SCARD_W_RESET_CARD, "Card was reset."},
    {SCARD_W_REMOVED_CARD, "Card was removed."},
    {SCARD_E_NO_ACCESS, "Access denied."},
    {-1, "Virtual reader failure."},
};

}  // namespace

extern "C" {

LONG SCardIsValidContext(SCARDCONTEXT hContext) {
    return hContext == kContext ? SCARD_S_SUCCESS : face_code(SCARD_E_INVALID_HANDLE);
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
    return handle_connected(hCard) ? SCARD_S_SUCCESS : face_code(SCARD_E_INVALID_HANDLE);
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD) {
    return handle_connected(hCard) ? SCARD_S_SUCCESS : face_code(SCARD_E_INVALID_HANDLE);
}

// A timeout and a cancellation keep pcsc-lite's codes: waiting programs tell them
// apart from a failure. The readers are looked at without the waiters' lock (a look at
// a remote reader takes a round trip), so SCardCancel never waits for one.
LONG SCardGetStatusChange(SCARDCONTEXT, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates, DWORD cReaders) {
    if (cReaders > 0 && !rgReaderStates) return face_code(SCARD_E_INVALID_PARAMETER);
    DWORD watched = 0;
    for (DWORD i = 0; i < cReaders; i++) {
        if (!rgReaderStates[i].szReader) return face_code(SCARD_E_INVALID_PARAMETER);
        if (!(rgReaderStates[i].dwCurrentState & SCARD_STATE_IGNORE)) watched++;
    }
    // Nothing to watch: no change could ever end the wait.
    if (watched == 0) return SCARD_S_SUCCESS;
    auto start = std::chrono::steady_clock::now();
    unsigned long generation;
    {
        std::lock_guard<std::mutex> lock(g_wait_mutex);
        generation = g_cancel_generation;
    }
    for (;;) {
        if (evaluate_all(rgReaderStates, cReaders)) return SCARD_S_SUCCESS;
        auto slice = std::chrono::milliseconds(kWaitSliceMs);
        if (dwTimeout != INFINITE) {
            auto left = std::chrono::milliseconds(dwTimeout) - (std::chrono::steady_clock::now() - start);
            if (left <= std::chrono::milliseconds(0)) return SCARD_E_TIMEOUT;
            if (left < slice) slice = std::chrono::duration_cast<std::chrono::milliseconds>(left);
        }
        std::unique_lock<std::mutex> lock(g_wait_mutex);
        g_wait_cv.wait_for(lock, slice, [&] { return g_cancel_generation != generation; });
        if (g_cancel_generation != generation) return SCARD_E_CANCELLED;
    }
}

LONG SCardCancel(SCARDCONTEXT) {
    {
        std::lock_guard<std::mutex> lock(g_wait_mutex);
        g_cancel_generation++;
    }
    g_wait_cv.notify_all();
    return SCARD_S_SUCCESS;
}

LONG SCardControl(SCARDHANDLE hCard, DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD lpBytesReturned) {
    if (lpBytesReturned) *lpBytesReturned = 0;
    return face_code(handle_connected(hCard) ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_E_INVALID_HANDLE);
}

LONG SCardSetAttrib(SCARDHANDLE hCard, DWORD, LPCBYTE, DWORD) {
    return face_code(handle_connected(hCard) ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_E_INVALID_HANDLE);
}

LONG SCardListReaderGroups(SCARDCONTEXT, LPSTR mszGroups, LPDWORD pcchGroups) {
    static const char kGroups[] = "SCard$DefaultReaders\0";
    if (!pcchGroups) return face_code(SCARD_E_INVALID_PARAMETER);
    if (brix::vreader::out_deliver(mszGroups, pcchGroups, kGroups, sizeof kGroups)) return SCARD_S_SUCCESS;
    return face_code(brix::vreader::out_autoallocate(mszGroups, pcchGroups) ? SCARD_E_NO_MEMORY
                                                                            : SCARD_E_INSUFFICIENT_BUFFER);
}

LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID pvMem) {
    std::free(const_cast<void*>(pvMem));
    return SCARD_S_SUCCESS;
}

const char* pcsc_stringify_error(const LONG pcscError) {
    for (const ErrorText& e : kErrors) {
        if (e.code == pcscError) return e.text;
    }
    static thread_local char unknown[48];
    std::snprintf(unknown, sizeof unknown, "Unknown error: 0x%08lX", static_cast<unsigned long>(pcscError));
    return unknown;
}

}  // extern "C"
