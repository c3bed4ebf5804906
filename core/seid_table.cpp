#include "core/seid_table.h"

#include <cstring>

#include "core/access.h"
#include "core/console.h"

namespace brix {

namespace {

uint32_t seid_hash(const char* text, size_t length) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<uint8_t>(text[i])) * 16777619u;
    return h;
}

}  // namespace

void SeidTable::clear() {
    for (Entry& e : entries_) {
        e.text[0] = '\0';
        e.length = 0;
        e.reader = -1;
    }
    std::memset(index_, 0, sizeof index_);
    count_ = 0;
    list_[0] = '\0';
}

int SeidTable::find(std::string_view text) const {
    if (text.size() > kSeidTextMax) return -1;
    for (uint32_t h = seid_hash(text.data(), text.size()) % kIndexSize; index_[h] != 0; h = (h + 1) % kIndexSize) {
        const Entry& e = entries_[index_[h] - 1];
        if (e.length == text.size() && std::memcmp(e.text, text.data(), text.size()) == 0) return index_[h] - 1;
    }
    return -1;
}

int SeidTable::add_or_find(const std::string& text) {
    int i = find(text);
    if (i >= 0) return i;
    if (text.size() > kSeidTextMax) {
        console_print(0, "** SEID longer than %d characters refused: %.63s...\n", static_cast<int>(kSeidTextMax),
                      text.c_str());
        return -1;
    }
    if (count_ >= kMaxSeids) {
        console_print(0, "** SEID table full (%d), %s refused\n", kMaxSeids, text.c_str());
        return -1;
    }
    i = count_++;
    std::memcpy(entries_[i].text, text.c_str(), text.size() + 1);
    entries_[i].length = static_cast<uint8_t>(text.size());
    entries_[i].reader = -1;
    uint32_t h = seid_hash(text.data(), text.size()) % kIndexSize;
    while (index_[h] != 0) h = (h + 1) % kIndexSize;
    index_[h] = static_cast<uint16_t>(i + 1);
    return i;
}

const char* SeidTable::text(int index) const {
    return index >= 0 && index < count_ ? entries_[index].text : "";
}

int SeidTable::reader(int index) const {
    return index >= 0 && index < count_ ? entries_[index].reader.load() : -1;
}

bool SeidTable::bind(const std::string& text, int reader) {
    int i = add_or_find(text);
    if (i < 0) return false;
    entries_[i].reader = reader;
    return true;
}

int SeidTable::for_user(const AccessTables& tables, int uid, std::string_view text) const {
    const User* u = tables.user(uid);
    if (!u) return -1;
    const int s = find(text);
    if (u->seid_count == -1 || s < 0) return s;
    // A text names one entry at most: the user may use it when it is among hers.
    for (int k = 0; k < u->seid_count; ++k)
        if (tables.user_seid(uid, k) == s) return s;
    return -1;
}

int SeidTable::resolve(const AccessTables& tables, std::string_view text, int uid, int* seid_index) const {
    int s = for_user(tables, uid, text);
    *seid_index = s;
    return s < 0 ? -1 : reader(s);
}

int SeidTable::list_for_user(const AccessTables& tables, int uid, char* out, int* room) const {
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
        size_t n = std::strlen(list_);
        if (n + 2 <= cap) {
            std::memcpy(out, list_, n);
            out[n] = ' ';
            out[n + 1] = '\0';
            len = n + 1;
        }
    } else {
        for (int k = 0; k < u->seid_count; ++k) {
            int s = tables.user_seid(uid, k);
            if (s >= 0 && reader(s) != -1 && !append(entries_[s].text)) break;
        }
    }
    *room -= static_cast<int>(len) + 1;
    return static_cast<int>(len);
}

void SeidTable::list_build() {
    size_t len = 0;
    list_[0] = '\0';
    for (int i = 0; i < count_; ++i) {
        if (reader(i) == -1) continue;
        size_t n = std::strlen(entries_[i].text);
        if (len + n + 1 > kSeidListMax) {
            console_print(0, "** SEID list longer than %d characters, cut before %s\n", static_cast<int>(kSeidListMax),
                          entries_[i].text);
            break;
        }
        std::memcpy(list_ + len, entries_[i].text, n);
        len += n;
        list_[len++] = ' ';
        list_[len] = '\0';
    }
}

}  // namespace brix
