// The TLS records that a relay client sends, put together from whatever pieces TCP
// delivers: five header bytes, then the body that the header's length names.
#pragma once
#include <cstddef>
#include <cstdint>

namespace brix {

class RecordReader {
public:
    static constexpr size_t kRoom = 4096;
    static constexpr size_t kHeaderLen = 5;
    // A body this long could not be followed by its header in the record buffer.
    static constexpr size_t kBodyRefused = 4091;

    enum Step { kMore, kRecord, kRefused };

    // Where the next bytes go, and how many the record still lacks (never 0).
    uint8_t* space() { return record_ + held_; }
    size_t wanted() const { return wanted_; }
    bool in_body() const { return !in_header_; }

    // After n bytes (1 to wanted()) were put at space(): kRecord when the record is
    // whole, kRefused when its header names a body too long for the room.
    Step took(size_t n) {
        if (n == 0 || n > wanted_) return kRefused;
        held_ += n;
        wanted_ -= n;
        if (wanted_ > 0) return kMore;
        if (in_header_) {
            size_t body = static_cast<size_t>(record_[3]) << 8 | record_[4];
            if (body >= kBodyRefused) return kRefused;
            in_header_ = false;
            wanted_ = body;
            if (wanted_ > 0) return kMore;
        }
        return kRecord;
    }

    // The whole record, header included, after kRecord.
    const uint8_t* record() const { return record_; }
    size_t size() const { return held_; }

    // Starts on the next record.
    void next() {
        held_ = 0;
        wanted_ = kHeaderLen;
        in_header_ = true;
    }

private:
    uint8_t record_[kRoom];
    size_t held_ = 0;
    size_t wanted_ = kHeaderLen;
    bool in_header_ = true;
};

}  // namespace brix
