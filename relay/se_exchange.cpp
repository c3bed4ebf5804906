#include "relay/se_exchange.h"

#include <cstdio>
#include <cstring>

#include "common/hex.h"
#include "core/reader.h"
#include "core/server_state.h"

namespace brix {

namespace {

constexpr uint8_t kInsRecord = 0xD8;
constexpr uint8_t kFirstChunk = 0x01;
constexpr uint8_t kLastChunk = 0x02;
constexpr uint8_t kMoreData = 0x61;
constexpr uint8_t kMoreRecords = 0x9F;
constexpr uint8_t kRecordDone = 0x90;
// SW2 of a 90 xx that ends the answer.
constexpr uint8_t kSessionOpen = 0x01;
constexpr uint8_t kConnectionClosed = 0x02;
const uint8_t kFetchHeader[4] = {0x00, 0xC0, 0x00, 0x00};
// 5 header bytes and the longest short Lc.
constexpr size_t kApduRoom = 5 + 255;

// Needs len of at least 2, or the indexes wrap: callers test the length first in the same
// condition. 90 00 gives 0x9000.
uint16_t status_word(const uint8_t* rsp, size_t len) {
    return static_cast<uint16_t>(rsp[len - 2] << 8 | rsp[len - 1]);
}

// Appends the answer data (everything before the status word) to the output.
bool append_answer(uint8_t* out, size_t room, size_t* out_len, const uint8_t* rsp, size_t len) {
    size_t data = len - 2;
    // The subtraction cannot wrap: *out_len starts at 0 and grows only by data that fitted, so it
    // stays within room.
    if (data > room - *out_len) return false;
    std::memcpy(out + *out_len, rsp, data);
    *out_len += data;
    return true;
}

RecordOutcome outcome_of_done(uint8_t sw2) {
    switch (sw2) {
        case kSessionOpen:
            return RecordOutcome::kSessionOpen;
        case kConnectionClosed:
            return RecordOutcome::kClosed;
        default:
            return RecordOutcome::kAnswered;
    }
}

}  // namespace

void kstate_set(ServerState& server, int reader, int state) {
    Slot* s = server.slot_table.get(reader);
    if (s) s->relay_state = state;
}

int kstate_get(ServerState& server, int reader) {
    Slot* s = server.slot_table.get(reader);
    return s ? s->relay_state.load() : 0;
}

RecordOutcome relay_record_to_se(ServerState& server, uint8_t* out, size_t room, size_t* out_len, int reader, int sid,
                                 const uint8_t* record, size_t record_len) {
    *out_len = 0;
    if (record_len == 0) return RecordOutcome::kFailed;
    uint8_t apdu[kApduRoom];
    uint8_t rsp[kSeResponseRoom];
    size_t rsp_len = 0;
    TransmitResult rc = TransmitResult::kFailed;
    for (size_t at = 0; at < record_len;) {
        size_t n = record_len - at < kRelayChunkMax ? record_len - at : kRelayChunkMax;
        bool last = at + n == record_len;
        uint8_t p2 = static_cast<uint8_t>((at == 0 ? kFirstChunk : 0) | (last ? kLastChunk : 0));
        const uint8_t header[5] = {0x00, kInsRecord, 0x00, p2, static_cast<uint8_t>(n)};
        std::memcpy(apdu, header, sizeof header);
        std::memcpy(apdu + sizeof header, record + at, n);
        kstate_set(server, reader, kStateSendingChunk);
        rsp_len = sizeof rsp;
        rc = slot_transmit(server, reader, apdu, sizeof header + n, rsp, &rsp_len, &kMoreData, kFetchHeader, sid);
        at += n;
        if (last) break;
        if (rc != TransmitResult::kAnswered || rsp_len != 2 || status_word(rsp, rsp_len) != 0x9000)
            return RecordOutcome::kFailed;
    }
    // rsp holds the answer to the last chunk.
    if (rc != TransmitResult::kAnswered || rsp_len < 2) return RecordOutcome::kFailed;
    // A 9F without data uses up no output room: the rounds are bounded as well.
    for (int rounds = 0;; ++rounds) {
        if (!append_answer(out, room, out_len, rsp, rsp_len)) return RecordOutcome::kFailed;
        uint8_t sw1 = rsp[rsp_len - 2], sw2 = rsp[rsp_len - 1];
        if (sw1 == kRecordDone) return outcome_of_done(sw2);
        if (sw1 != kMoreRecords || rounds >= kMaxChainRounds) return RecordOutcome::kFailed;
        uint8_t fetch[5] = {kFetchHeader[0], kFetchHeader[1], kFetchHeader[2], kFetchHeader[3], sw2};
        kstate_set(server, reader, kStateFetching);
        rsp_len = sizeof rsp;
        if (slot_transmit(server, reader, fetch, sizeof fetch, rsp, &rsp_len, &kMoreData, kFetchHeader, sid) !=
                TransmitResult::kAnswered ||
            rsp_len < 2)
            return RecordOutcome::kFailed;
    }
}

bool se_send_apdu(ServerState& server, int reader, int sid, uint8_t* apdu, size_t len) {
    if (len == 0 || len > kApduRoom) return false;
    uint8_t rsp[kSeResponseRoom];
    size_t rsp_len = sizeof rsp;
    const TransmitResult rc = slot_transmit(server, reader, apdu, len, rsp, &rsp_len, nullptr, nullptr, sid);
    return rc == TransmitResult::kAnswered && rsp_len >= 2 && status_word(rsp, rsp_len) == 0x9000;
}

bool se_select_aid(ServerState& server, const char* aid, int reader, int sid) {
    // The command's bytes put together at once: the AID is its only text.
    uint8_t apdu[kApduRoom] = {0x00, 0xA4, 0x04, 0x00};
    size_t n = 0;
    if (!hex_decode(aid, apdu + 5, sizeof apdu - 5, &n) || n == 0) return false;
    apdu[4] = static_cast<uint8_t>(n);
    return se_send_apdu(server, reader, sid, apdu, 5 + n);
}

}  // namespace brix
