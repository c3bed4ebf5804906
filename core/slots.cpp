/*
 * Answers lookups by reader index or by SEN and empties the table; an index out of range gives an
 * empty result rather than an error, and no lock is taken here.
 */
#include "core/slots.h"

#include <cstring>

namespace brix {

const char* SlotTable::reader_name(int reader) const {
    return reader >= 0 && reader < reader_count_ ? slots_[reader].reader_name : "";
}

void SlotTable::reset() {
    for (Slot& s : slots_) s = Slot();
    std::memset(names_, 0, sizeof names_);
    reader_count_ = 0;
    // usable_ keeps its old entries, out of reach because usable() compares with this count.
    usable_count_ = 0;
}

const char* SlotTable::sen(int reader) const {
    const Slot* s = get(reader);
    return s && s->sen_len != 0 ? s->sen : nullptr;
}

const char* SlotTable::aid(int reader) const {
    const Slot* s = get(reader);
    return s ? s->aid : nullptr;
}

bool SlotTable::is_grid(int reader) const {
    const Slot* s = get(reader);
    return s && s->kind == SlotKind::kGrid;
}

bool SlotTable::is_i2c(int reader) const {
    const Slot* s = get(reader);
    return s && s->kind == SlotKind::kI2c;
}

int SlotTable::find_by_sen(const char* name, size_t length) const {
    // A slot without a SEN has no name to be found by.
    if (length == 0 || length > kSenMax) return -1;
    for (int r = 0; r < kMaxReaders; ++r) {
        const Slot& s = slots_[r];
        // Comparing the lengths first keeps "AB" from matching a slot named "ABC"; the lowest
        // index wins.
        if (static_cast<size_t>(s.sen_len) == length && std::memcmp(s.sen, name, length) == 0) return r;
    }
    return -1;
}

}  // namespace brix
