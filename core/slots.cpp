#include "core/slots.h"

#include <cstring>

#include "core/access.h"
#include "core/console.h"
#include "core/settings.h"

namespace brix {

SlotTable g_slots;

const char* SlotTable::reader_name(int reader) const {
    return reader >= 0 && reader < reader_count_ ? slots_[reader].reader_name : "";
}

void SlotTable::reset() {
    for (Slot& s : slots_) s = Slot();
    std::memset(names_, 0, sizeof names_);
    reader_count_ = 0;
    usable_count_ = 0;
}

namespace {

struct SeidEntry {
    char text[kSeidTextMax + 1];
    uint8_t length;
    // Changes when a session identifies a slot again (SEN) while a reload reads the
    // bindings.
    RelaxedAtomic<int32_t> reader;
};

SeidEntry g_seids[kMaxSeids];
int g_seid_count = 0;
char g_seid_list[kSeidListMax + 1];

// Every APDU names its SEID: a text is found through an open-addressing index of
// twice the table's size instead of a walk over the table. Entries are index + 1, so
// that the zeroed index of a program that has read no configuration is empty.
constexpr uint32_t kSeidIndexSize = 2048;
static_assert(kSeidIndexSize >= 2 * kMaxSeids, "the index keeps free entries");
uint16_t g_seid_index[kSeidIndexSize];

uint32_t seid_hash(const char* text, size_t length) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<uint8_t>(text[i])) * 16777619u;
    return h;
}

}  // namespace

void seid_table_clear() {
    for (SeidEntry& e : g_seids) {
        e.text[0] = '\0';
        e.length = 0;
        e.reader = -1;
    }
    std::memset(g_seid_index, 0, sizeof g_seid_index);
    g_seid_count = 0;
    g_seid_list[0] = '\0';
}

int seid_count() {
    return g_seid_count;
}

int seid_find(std::string_view text) {
    if (text.size() > kSeidTextMax) return -1;
    for (uint32_t h = seid_hash(text.data(), text.size()) % kSeidIndexSize; g_seid_index[h] != 0;
         h = (h + 1) % kSeidIndexSize) {
        const SeidEntry& e = g_seids[g_seid_index[h] - 1];
        if (e.length == text.size() && std::memcmp(e.text, text.data(), text.size()) == 0) return g_seid_index[h] - 1;
    }
    return -1;
}

int seid_add_or_find(const std::string& text) {
    int i = seid_find(text);
    if (i >= 0) return i;
    if (text.size() > kSeidTextMax) {
        console_print(0, "** SEID longer than %d characters refused: %.63s...\n", static_cast<int>(kSeidTextMax),
                      text.c_str());
        return -1;
    }
    if (g_seid_count >= kMaxSeids) {
        console_print(0, "** SEID table full (%d), %s refused\n", kMaxSeids, text.c_str());
        return -1;
    }
    i = g_seid_count++;
    std::memcpy(g_seids[i].text, text.c_str(), text.size() + 1);
    g_seids[i].length = static_cast<uint8_t>(text.size());
    g_seids[i].reader = -1;
    uint32_t h = seid_hash(text.data(), text.size()) % kSeidIndexSize;
    while (g_seid_index[h] != 0) h = (h + 1) % kSeidIndexSize;
    g_seid_index[h] = static_cast<uint16_t>(i + 1);
    return i;
}

const char* seid_text(int index) {
    return index >= 0 && index < g_seid_count ? g_seids[index].text : "";
}

int seid_reader(int index) {
    return index >= 0 && index < g_seid_count ? g_seids[index].reader.load() : -1;
}

bool seid_bind(const std::string& text, int reader) {
    int i = seid_add_or_find(text);
    if (i < 0) return false;
    g_seids[i].reader = reader;
    return true;
}

int seid_for_user(const AccessTables& tables, int uid, std::string_view text) {
    const User* u = tables.user(uid);
    if (!u) return -1;
    const int s = seid_find(text);
    if (u->seid_count == -1 || s < 0) return s;
    // A text names one entry at most: the user may use it when it is among hers.
    for (int k = 0; k < u->seid_count; ++k)
        if (tables.user_seid(uid, k) == s) return s;
    return -1;
}

int seid_resolve(const AccessTables& tables, std::string_view text, int uid, int* seid_index) {
    int s = seid_for_user(tables, uid, text);
    *seid_index = s;
    return s < 0 ? -1 : seid_reader(s);
}

int seid_list_for_user(const AccessTables& tables, int uid, char* out, int* room) {
    if (*room > 0) out[0] = '\0';
    const User* u = tables.user(uid);
    if (!u) return -1;
    size_t cap = *room > 0 ? static_cast<size_t>(*room) : 0;
    size_t len = 0;
    auto append = [&](const char* text) {
        size_t n = std::strlen(text);
        if (len + n + 2 > cap) return false;  // the text, a blank and the terminator
        std::memcpy(out + len, text, n);
        len += n;
        out[len++] = ' ';
        out[len] = '\0';
        return true;
    };
    if (u->seid_count == -1) {
        size_t n = std::strlen(g_seid_list);
        if (n + 2 <= cap) {
            std::memcpy(out, g_seid_list, n);
            out[n] = ' ';
            out[n + 1] = '\0';
            len = n + 1;
        }
    } else {
        for (int k = 0; k < u->seid_count; ++k) {
            int s = tables.user_seid(uid, k);
            if (s >= 0 && seid_reader(s) != -1 && !append(g_seids[s].text)) break;
        }
    }
    *room -= static_cast<int>(len) + 1;
    return static_cast<int>(len);
}

void seid_list_build() {
    size_t len = 0;
    g_seid_list[0] = '\0';
    for (int i = 0; i < g_seid_count; ++i) {
        if (seid_reader(i) == -1) continue;
        size_t n = std::strlen(g_seids[i].text);
        if (len + n + 1 > kSeidListMax) {
            console_print(0, "** SEID list longer than %d characters, cut before %s\n", static_cast<int>(kSeidListMax),
                          g_seids[i].text);
            break;
        }
        std::memcpy(g_seid_list + len, g_seids[i].text, n);
        len += n;
        g_seid_list[len++] = ' ';
        g_seid_list[len] = '\0';
    }
}

const char* seid_list_text() {
    return g_seid_list;
}

const char* slot_sen(int reader) {
    Slot* s = g_slots.get(reader);
    if (!s || s->sen_len == 0) return nullptr;
    return s->sen;
}

const char* slot_aid(int reader) {
    Slot* s = g_slots.get(reader);
    return s ? s->aid : nullptr;
}

int slot_find_by_sen(const char* name, size_t length) {
    // A slot without a SEN has no name to be found by.
    if (length == 0 || length > kSenMax) return -1;
    for (int r = 0; r < kMaxReaders; ++r) {
        const Slot& s = g_slots.at(r);
        if (static_cast<size_t>(s.sen_len) == length && std::memcmp(s.sen, name, length) == 0) return r;
    }
    return -1;
}

}  // namespace brix
