// How connecting a virtual reader ended, for both transports: the serial link to a
// device and the PLIX connection to a server. A program hears pcsc-lite's code for it
// from SCardConnect, and only there.
#pragma once
#include <PCSC/winscard.h>

namespace brix::vreader {

enum class ConnectResult {
    kConnected,
    kUnknownReader,      // the name is not one of this transport's names
    kInUse,              // the port or the connection is open already, or the slot is another's
    kReaderUnavailable,  // no port, no answer to the handshake, a server that will not talk to us
    kNoCard,             // the device or the server could not power the card, or it is not ours
    kNoService,          // nothing listens at the server's address
    kTimedOut,           // a handshake or an answer that did not come within the time limit
    kCommunicationError  // a refusal from the server that says nothing of the above
};

inline LONG connect_result_code(ConnectResult r) {
    switch (r) {
        case ConnectResult::kConnected:
            return SCARD_S_SUCCESS;
        case ConnectResult::kUnknownReader:
            return SCARD_E_UNKNOWN_READER;
        case ConnectResult::kInUse:
            return SCARD_E_SHARING_VIOLATION;
        case ConnectResult::kReaderUnavailable:
            return SCARD_E_READER_UNAVAILABLE;
        case ConnectResult::kNoCard:
            return SCARD_E_NO_SMARTCARD;
        case ConnectResult::kNoService:
            return SCARD_E_NO_SERVICE;
        case ConnectResult::kTimedOut:
            return SCARD_E_TIMEOUT;
        case ConnectResult::kCommunicationError:
            break;
    }
    return SCARD_F_COMM_ERROR;
}

}  // namespace brix::vreader
