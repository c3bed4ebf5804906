// The TLS records that a relay client sends, put together from whatever pieces TCP
// delivers. One receive takes all that has arrived, up to the room: a client's flight
// of several records then costs one system call, not two per record. What follows the
// current record stays in the room for the next one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brix {

class RecordReader {
public:
    static constexpr size_t kRoom = 4096;
    static constexpr size_t kHeaderLen = 5;
    // A body this long could not be followed by its header in the record buffer.
    static constexpr size_t kBodyRefused = 4091;

    enum Step { kMore, kRecord, kRefused };

    // Where the next bytes go, and how many fit. While the first record held is not
    // whole, at least one byte fits: a record that is not refused fits the room.
    uint8_t* space() { return buf_ + held_; }
    size_t room() const { return kRoom - held_; }
    // Whether the header of the record being put together has arrived.
    bool in_body() const { return held_ >= kHeaderLen; }

    // After n bytes (1 to room()) were put at space().
    Step took(size_t n) {
        if (n == 0 || n > room()) return kRefused;
        held_ += n;
        return step();
    }

    // Where the first record held stands: kRecord when it is whole, kRefused when its
    // header names a body too long for the room, kMore while bytes are missing.
    Step step() {
        if (held_ < kHeaderLen) return kMore;
        size_t body = static_cast<size_t>(buf_[3]) << 8 | buf_[4];
        if (body >= kBodyRefused) return kRefused;
        if (held_ < kHeaderLen + body) return kMore;
        size_ = kHeaderLen + body;
        return kRecord;
    }

    // The whole record, header included, after kRecord.
    const uint8_t* record() const { return buf_; }
    size_t size() const { return size_; }

    // Drops the record that step() or took() reported whole; what came after it moves
    // to the front. Call step() to learn whether the next record is already whole.
    void next() {
        std::memmove(buf_, buf_ + size_, held_ - size_);
        held_ -= size_;
        size_ = 0;
    }

    // Forgets everything held.
    void clear() { held_ = size_ = 0; }

private:
    uint8_t buf_[kRoom];
    size_t held_ = 0;
    size_t size_ = 0;
};

}  // namespace brix
