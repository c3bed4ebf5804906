#include "core/policy.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "common/hex.h"
#include "core/console.h"
#include "core/idfiles.h"
#include "core/settings.h"
#include "core/slots.h"
#include "core/text.h"

namespace brix {

namespace {

struct Aid {
    uint8_t len;
    uint8_t bytes[kMaxAidBytes];
};

struct Rule {
    int32_t aid;  // -1: "default", matches every AID
    int open;
    int32_t user_count;
    int32_t first_user;
};

struct Policy {
    int default_access;
    int32_t rule_count;
    Rule rules[kMaxRules];
};

struct RuleUser {
    int32_t uid;
    int32_t filter;  // offset in the filter area, -1 = none
};

Aid g_aids[kMaxAids];
int g_aid_count = 0;
Policy g_policies[kMaxSeids];
// Whether the SEID's policy file was looked for, and whether the SEID has one.
bool g_policy_read[kMaxSeids];
bool g_policy_own[kMaxSeids];
RuleUser g_rule_users[kMaxRuleUsers];
int g_rule_user_count = 0;
uint8_t g_filters[kFilterAreaSize];
size_t g_filter_used = 0;

int aid_find_or_add(const uint8_t* bytes, size_t len) {
    for (int i = 0; i < g_aid_count; ++i)
        if (g_aids[i].len == len && std::memcmp(g_aids[i].bytes, bytes, len) == 0) return i;
    if (g_aid_count >= kMaxAids) {
        console_print(0, "** AID table full (%d), AID refused\n", kMaxAids);
        return -2;
    }
    Aid& a = g_aids[g_aid_count];
    a.len = static_cast<uint8_t>(len);
    std::memcpy(a.bytes, bytes, len);
    return g_aid_count++;
}

// Reads a filter file into a block of the filter area; returns its offset or -1.
int32_t load_filter(const std::string& file) {
    uint8_t block[1 + 255 * kFilterEntrySize];
    size_t count = 0;
    LineFile f(g_config_dir + file, 1024);
    std::string line;
    while (f.next(&line)) {
        if (is_comment(split_tokens(line))) continue;
        uint8_t entry[kFilterEntrySize + 1];
        // One byte of room beyond an entry tells a longer line from an exact one.
        if (hex_to_bytes(line, entry, sizeof entry) != kFilterEntrySize) continue;
        if (count == 255) {
            console_print(0, "** Filter %s: more than 255 entries, the rest refused\n", file.c_str());
            break;
        }
        std::memcpy(block + 1 + count * kFilterEntrySize, entry, kFilterEntrySize);
        ++count;
    }
    if (count == 0) return -1;
    block[0] = static_cast<uint8_t>(count);
    size_t size = 1 + count * kFilterEntrySize;
    // Only a block of the same count can be the same, and only such a block is
    // compared: a shorter one may end the used area.
    for (size_t off = 0; off < g_filter_used; off += 1 + g_filters[off] * kFilterEntrySize) {
        if (g_filters[off] == count && std::memcmp(g_filters + off, block, size) == 0) return static_cast<int32_t>(off);
    }
    if (g_filter_used + size > kFilterAreaSize) {
        console_print(0, "** Filter area full (%d bytes), %s refused\n", static_cast<int>(kFilterAreaSize),
                      file.c_str());
        return -1;
    }
    std::memcpy(g_filters + g_filter_used, block, size);
    size_t off = g_filter_used;
    g_filter_used += size;
    return static_cast<int32_t>(off);
}

void read_policy_file(int seid) {
    if (seid < 0 || seid >= kMaxSeids) return;
    g_policy_read[seid] = true;
    std::string path = g_config_dir + seid_text(seid) + ".txt";
    LineFile f(path, 1024);
    if (!f.is_open()) {
        // An operator who wrote a restriction must hear that nothing enforces it.
        if (access(path.c_str(), F_OK) == 0)
            console_print(0, "** %s cannot be read: SEID %s keeps the default policy\n", path.c_str(), seid_text(seid));
        return;
    }
    g_policy_own[seid] = true;
    std::string line;
    Policy& p = g_policies[seid];
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        int32_t aid = -1;
        if (t[0] != "default") {
            uint8_t bytes[kMaxAidBytes];
            if (t[0].size() > 32) break;
            size_t n = hex_to_bytes(t[0], bytes, sizeof bytes);
            if (n == 0) break;
            aid = aid_find_or_add(bytes, n);
            if (aid < -1) break;
        }
        if (t.size() < 2) break;
        int open = t[1] == "yes" ? 1 : 0;
        int32_t n_users;
        if (t.size() < 3 || !parse_int32(t[2], &n_users)) break;
        if (p.rule_count >= kMaxRules) {
            console_print(0, "** %s: more than %d rules, the rest refused\n", path.c_str(), kMaxRules);
            break;
        }
        Rule& r = p.rules[p.rule_count];
        r.aid = aid;
        r.open = open;
        r.user_count = 0;
        r.first_user = g_rule_user_count;
        for (int32_t k = 0; k < n_users && 3 + static_cast<size_t>(k) < t.size(); ++k) {
            const std::string& tok = t[3 + static_cast<size_t>(k)];
            size_t colon = tok.find(':');
            int uid = user_find_by_cn(tok.substr(0, colon));
            if (uid < 0) continue;
            if (g_rule_user_count >= kMaxRuleUsers) {
                console_print(0, "** Rule-user list full (%d), %s refused\n", kMaxRuleUsers, tok.c_str());
                break;
            }
            RuleUser& ru = g_rule_users[g_rule_user_count++];
            ru.uid = uid;
            ru.filter = -1;
            if (!open && colon != std::string::npos) ru.filter = load_filter(tok.substr(colon + 1));
            ++r.user_count;
        }
        ++p.rule_count;
    }
}

// The application a SELECT by name names: its data field. Without data (a header
// alone, or a short or extended Le) it names the card's default application. Lc must
// account for exactly the bytes that follow, with at most an Le behind them: a command
// the card would refuse for its length is not judged by a part of it.
bool select_aid(const uint8_t* apdu, size_t len, const uint8_t** aid, size_t* aid_len) {
    *aid = apdu + len;
    *aid_len = 0;
    if (len <= 5) return true;
    if (apdu[4] != 0) {
        size_t lc = apdu[4];
        if (len != 5 + lc && len != 5 + lc + 1) return false;
        *aid = apdu + 5;
        *aid_len = lc;
        return true;
    }
    if (len < 7) return false;
    size_t lc = static_cast<size_t>(apdu[5] << 8 | apdu[6]);
    if (len == 7) return true;  // extended Le only
    if (lc == 0 || (len != 7 + lc && len != 7 + lc + 2)) return false;
    *aid = apdu + 7;
    *aid_len = lc;
    return true;
}

// A rule's AID matches the whole AID named, or a partial selection (a proper prefix)
// that the card may resolve to that application. An empty AID (the card's default
// application) is no prefix of anything.
bool aid_matches(const Aid& a, const uint8_t* aid, size_t aid_len) {
    return aid_len >= 1 && aid_len <= a.len && std::memcmp(aid, a.bytes, aid_len) == 0;
}

bool filter_blocks(int32_t offset, const uint8_t* apdu) {
    if (offset < 0 || static_cast<size_t>(offset) >= g_filter_used) return false;
    size_t count = g_filters[offset];
    const uint8_t* e = g_filters + offset + 1;
    for (size_t i = 0; i < count; ++i, e += kFilterEntrySize) {
        bool hit = true;
        for (int b = 0; b < 4; ++b)
            if ((apdu[b] & e[b]) != e[4 + b]) hit = false;
        if (hit) return true;
    }
    return false;
}

int admit(Selection* selection, int seid, int rule, int position) {
    if (selection) {
        selection->admitted = true;
        selection->seid = seid;
        selection->rule = rule;
        selection->position = position;
    }
    return 0;
}

// The policy's verdict on a SELECT of aid for uid.
int judge_select(int seid_index, const uint8_t* aid, size_t aid_len, int uid, Selection* selection) {
    const Policy& p = g_policies[seid_index];
    for (int i = 0; i < p.rule_count; ++i) {
        const Rule& r = p.rules[i];
        if (r.aid >= 0 && !aid_matches(g_aids[r.aid], aid, aid_len)) continue;
        int position = -1;
        for (int j = 0; j < r.user_count; ++j)
            if (g_rule_users[r.first_user + j].uid == uid) {
                position = j;
                break;
            }
        if (position >= 0) return r.open ? -1 : admit(selection, seid_index, i, position);
        if (!r.open) return -1;
        return r.aid < 0 ? admit(selection, seid_index, i, -1) : admit(selection, seid_index, -1, -1);
    }
    return p.default_access ? admit(selection, seid_index, -1, -1) : -1;
}

// The filter block that judges the commands after a selection, or -1.
int32_t selection_filter(int seid, int rule, int position) {
    if (rule < 0 || position < 0) return -1;
    const Policy& sp = g_policies[seid];
    if (rule >= sp.rule_count) return -1;
    const Rule& r = sp.rules[rule];
    if (position >= r.user_count) return -1;
    return g_rule_users[r.first_user + position].filter;
}

}  // namespace

void policies_clear() {
    for (Policy& p : g_policies) {
        p.default_access = 1;
        p.rule_count = 0;
    }
    for (int s = 0; s < kMaxSeids; ++s) g_policy_read[s] = g_policy_own[s] = false;
    g_aid_count = 0;
    g_rule_user_count = 0;
    g_filter_used = 0;
}

void policies_set_default_access(int allowed) {
    for (Policy& p : g_policies) p.default_access = allowed;
}

void read_policy_files() {
    for (int s = 0; s < seid_count(); ++s) read_policy_file(s);
}

void read_policy_files_after_identification() {
    for (int s = 0; s < seid_count(); ++s)
        if (!g_policy_read[s]) read_policy_file(s);

    // The aliases of one slot: a SEID without a policy file of its own judges by the
    // first alias (in table order) that has one, so that the slot is not open under one
    // name and restricted under another. Aliases with files of their own keep them.
    bool done[kMaxSeids] = {};
    for (int s = 0; s < seid_count(); ++s) {
        const int reader = seid_reader(s);
        if (done[s] || reader < 0) continue;
        int source = -1;
        int own_count = 0;
        std::string own_files;
        for (int a = s; a < seid_count(); ++a) {
            if (seid_reader(a) != reader) continue;
            done[a] = true;
            if (!g_policy_own[a]) continue;
            if (source < 0) source = a;
            ++own_count;
            own_files += std::string(own_count > 1 ? ", " : "") + seid_text(a) + ".txt";
        }
        if (source < 0) continue;
        for (int a = s; a < seid_count(); ++a)
            if (seid_reader(a) == reader && !g_policy_own[a]) g_policies[a] = g_policies[source];
        if (own_count > 1) {
            const Slot* slot = g_slots.get(reader);
            console_print(0, "** reader# %03d has several policy files (%s): each of its SEIDs judges by its own\n",
                          slot ? slot->slot_number : -1, own_files.c_str());
        }
    }
}

int policy_rule_count(int seid_index) {
    return seid_index >= 0 && seid_index < kMaxSeids ? g_policies[seid_index].rule_count : 0;
}

size_t filter_area_used() { return g_filter_used; }

int apdu_firewall_check(int seid_index, uint8_t* apdu, size_t len, int uid, Selection* selection) {
    if (selection) *selection = Selection{};
    if (seid_index < 0 || seid_index >= kMaxSeids || len < 4) return -1;
    Slot* slot = g_slots.get(seid_reader(seid_index));
    if (!slot) return -1;

    apdu[0] &= 0xFC;
    // Every interindustry class (first and further, any channel, secure messaging or
    // chaining) and every P2 (first or next occurrence, any answer form) selects by name.
    bool select_by_name = (apdu[0] & 0x80) == 0 && apdu[1] == 0xA4 && apdu[2] == 0x04;
    if (select_by_name) {
        const uint8_t* aid;
        size_t aid_len;
        if (!select_aid(apdu, len, &aid, &aid_len)) return -1;
        return judge_select(seid_index, aid, aid_len, uid, selection);
    }

    if (slot->selected_seid != seid_index) return -2;
    return filter_blocks(selection_filter(slot->selected_seid, slot->selected_rule, slot->user_position), apdu) ? -3
                                                                                                                : 0;
}

void firewall_select_answered(const Selection& selection, const uint8_t* rsp, size_t len) {
    if (!selection.admitted || len < 2) return;
    const uint8_t sw1 = rsp[len - 2], sw2 = rsp[len - 1];
    const bool accepted = (sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x61 || sw1 == 0x62 || sw1 == 0x63;
    if (!accepted) return;
    Slot* slot = g_slots.get(seid_reader(selection.seid));
    if (!slot) return;
    slot->selected_seid = selection.seid;
    slot->selected_rule = selection.rule;
    slot->user_position = selection.position;
}

bool selection_unfiltered(const Selection& selection) {
    return selection.admitted && selection_filter(selection.seid, selection.rule, selection.position) < 0;
}

}  // namespace brix
