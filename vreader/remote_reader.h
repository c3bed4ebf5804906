// The transport of a remote reader (host:port/name): one PLIX connection per
// connected reader that powers the remote secure element on and carries each APDU as
// a one-command script. The exported functions reach it only through these calls.
#pragma once
#include <PCSC/winscard.h>

#include <cstddef>
#include <cstdint>

#include "plixclient/client.h"
#include "vreader/card_atr.h"
#include "vreader/card_config.h"
#include "vreader/connect_result.h"

namespace brix::vreader {

// What a look at a reader found: its card can be reached (kPresent), the reader
// answers but has no card for us (kEmpty), or the reader itself cannot be reached
// (kUnavailable).
enum class Presence { kPresent, kEmpty, kUnavailable };

class RemoteReader {
public:
    RemoteReader() = default;
    ~RemoteReader() { close(); }
    RemoteReader(const RemoteReader&) = delete;
    RemoteReader& operator=(const RemoteReader&) = delete;

    // Opens the connection to the server named by `name` and powers its secure element
    // on; with `atr` the card's answer-to-reset is asked for afterwards (left empty when
    // the server does not know the ATR command or has none). Fails when already open.
    // Nothing is left open unless it is kConnected; a failure other than "already
    // open" prints one line on stderr with the reader (host:port/SEID) and the reason:
    // certificate, host name, refused, timeout, the server's own answer...
    ConnectResult connect(const char* name, const CardSettings& settings, CardAtr* atr = nullptr);
    // One APDU exchange: the response (data and status word) into `rsp`, at most
    // `room` bytes (a longer one: SCARD_E_INSUFFICIENT_BUFFER with its length in
    // *rsp_len). pcsc-lite's code for the outcome. A failed send or a reply that does
    // not come within the time limit closes the connection; an error answer leaves it
    // open and is printed on stderr.
    LONG transmit(const uint8_t* cmd, size_t len, uint8_t* rsp, size_t room, size_t* rsp_len);
    // Closes the connection; nothing happens when none is open.
    void close();
    bool is_open() const { return connection_.is_open(); }
    // Whether the open connection still reaches the server and the card is still ours:
    // false once the server ended the session or refused the card to us.
    bool card_reachable();

    // A look at the reader over a connection of its own, within `limit_ms`: whether the
    // server serves the SEID to us, with the card's answer-to-reset in *atr when the
    // server tells it (ATR command); older servers, which end the session on an
    // unknown command, are remembered and asked with GET-SEN instead. *why gets the
    // reason for anything but kPresent.
    Presence probe(const char* name, const CardSettings& settings, int limit_ms, CardAtr* atr, char* why,
                   size_t why_room);

private:
    enum class AtrCommand { kUnknown, kKnown, kUnknownToServer };
    ConnectResult ask_atr(CardAtr* atr, const char* reader);

    PlixConnection connection_;
    char remote_name_[kTextRoom] = {};  // the SEID sent to the server
    bool card_gone_ = false;            // an answer said the card is no longer ours
    AtrCommand atr_command_ = AtrCommand::kUnknown;
};

}  // namespace brix::vreader
