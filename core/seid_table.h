// The SEID table: every secure-element name the configuration and the slots gave, and
// the reader each one is bound to now. Entries are only ever added, so an index stays
// the same SEID for the life of the server and the access tables of any reload can
// keep indexes into it; a binding changes when a session identifies a slot again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/slots.h"

namespace brix {

struct AccessTables;

class SeidTable {
public:
    SeidTable() { clear(); }

    void clear();
    int count() const { return count_; }
    // Index of text, adding an unbound entry when absent; -1 when the table is full or
    // the text is longer than 63 characters (reported on channel 0).
    int add_or_find(const std::string& text);
    int find(std::string_view text) const;
    const char* text(int index) const;  // "" for an index outside the table
    int reader(int index) const;        // -1 when unbound or outside the table
    // Binds text to the reader; false when the SEID was refused.
    bool bind(const std::string& text, int reader);

    // uid is a row of tables (core/access.h), whose SEID indexes are this table's.
    int for_user(const AccessTables& tables, int uid, std::string_view text) const;
    int resolve(const AccessTables& tables, std::string_view text, int uid, int* seid_index) const;
    // Writes the SEIDs that user uid may use into out (room bytes), each followed by a
    // blank; subtracts the written length plus one from *room. -1 for uid -1.
    int list_for_user(const AccessTables& tables, int uid, char* out, int* room) const;

    // The list of every bound SEID, in table order, that the services answer with.
    void list_build();
    const char* list_text() const { return list_; }

private:
    struct Entry {
        char text[kSeidTextMax + 1];
        uint8_t length;
        // Changes when a session identifies a slot again (SEN) while a reload reads the
        // bindings.
        RelaxedAtomic<int32_t> reader;
    };
    // Every APDU names its SEID: a text is found through an open-addressing index of
    // twice the table's size instead of a walk over the table. Entries are index + 1,
    // so that a zeroed index is empty.
    static constexpr uint32_t kIndexSize = 2048;
    static_assert(kIndexSize >= 2 * kMaxSeids, "the index keeps free entries");

    Entry entries_[kMaxSeids];
    int count_ = 0;
    char list_[kSeidListMax + 1];
    uint16_t index_[kIndexSize];
};

}  // namespace brix
