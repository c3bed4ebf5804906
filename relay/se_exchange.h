// The APDU side of the relay: the TLS application reset and SELECT, and one TLS record
// carried to the secure element in INS D8 chunks with its answer records collected.
#pragma once
#include <cstddef>
#include <cstdint>

namespace brix {

struct ServerState;

constexpr size_t kRelayChunkMax = 240;
constexpr size_t kSeResponseRoom = 260;

// What the relay last did with a slot, for the diagnostic "kstate: " line.
enum RelayState {
    kStateEnded = -1,
    kStateWaitingClient = 1,
    kStateReceivingBody = 2,
    kStatePowered = 4,
    kStateSelected = 5,
    kStateRelaying = 6,
    kStateSendingLast = 7,
    kStateSendingAnswer = 8,
    kStateEnding = 9,
    kStateSendingChunk = 10,
    kStateFetching = 11,
};
void kstate_set(ServerState& server, int reader, int state);
int kstate_get(ServerState& server, int reader);

// What the TLS application made of one record, as the last status word of its answer
// tells: 90 00 and 90 xx end the answer, 9F xx announces more of it.
enum class RecordOutcome {
    kFailed,       // the exchange failed, the element answered another status word, or
                   // its answer does not fit the room
    kAnswered,     // 90 00, or a 90 xx that says nothing more
    kSessionOpen,  // 90 01: the handshake has just completed, the session is in use
    kClosed,       // 90 02: the element closed the connection; its last records came with it
};

// Passes one TLS record (header included) to the TLS application of the slot and
// appends its answer records to out (room bytes; *out_len set).
RecordOutcome relay_record_to_se(ServerState& server, uint8_t* out, size_t room, size_t* out_len, int reader, int sid,
                                 const uint8_t* record, size_t record_len);

// Sends the APDU of len bytes (at most 260) at apdu, which the transmission may
// change; true only when it was answered 90 00.
bool se_send_apdu(ServerState& server, int reader, int sid, uint8_t* apdu, size_t len);

// SELECT by name of the application whose AID is given as hexadecimal text; true
// only when it was answered 90 00.
bool se_select_aid(ServerState& server, const char* aid, int reader, int sid);

}  // namespace brix
