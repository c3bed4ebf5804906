#include "core/policy.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "common/hex.h"
#include "core/config_report.h"
#include "core/console.h"
#include "core/idfiles.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "core/text.h"

namespace brix {

namespace {

// The line room of a filter file.
constexpr size_t kFilterLineRoom = 1024;

int aid_find_or_add(AccessTables& t, const uint8_t* bytes, size_t len) {
    for (int i = 0; i < t.aid_count; ++i)
        if (t.aids[i].len == len && std::memcmp(t.aids[i].bytes, bytes, len) == 0) return i;
    if (t.aid_count >= kMaxAids) return -2;
    Aid& a = t.aids[t.aid_count];
    a.len = static_cast<uint8_t>(len);
    std::memcpy(a.bytes, bytes, len);
    return t.aid_count++;
}

// Where a filter file is named: for the problems found in it.
struct FilterUse {
    const std::string& policy_path;
    int line;
    const std::string& user;
};

// Reads a filter file into a block of the filter area; returns its offset or -1.
int32_t load_filter(const std::string& dir, AccessTables& t, const std::string& file, const FilterUse& use) {
    uint8_t block[1 + 255 * kFilterEntrySize];
    size_t count = 0;
    const std::string path = dir + file;
    LineFile f(path, kFilterLineRoom);
    if (!f.is_open()) {
        // A filter that is not there would leave the user unrestricted without a word.
        config_error(path, 0, "cannot be read (%s): %s line %d leaves %s without a filter", std::strerror(errno),
                     use.policy_path.c_str(), use.line, use.user.c_str());
        return -1;
    }
    std::string line;
    while (f.next(&line)) {
        if (is_comment(split_tokens(line))) continue;
        // Room for every byte a line can hold: a longer line is told from an exact one.
        uint8_t entry[kFilterLineRoom / 2];
        size_t n = 0;
        if (!hex_decode_spaced(line, entry, sizeof entry, &n)) {
            // A restriction that cannot be read as written holds as the strictest one:
            // mask and value 0 match every command.
            config_error(path, f.line_number(),
                         "not hexadecimal byte pairs: every command after a SELECT is refused to %s until it is "
                         "mended (%s line %d)",
                         use.user.c_str(), use.policy_path.c_str(), use.line);
            std::memset(entry, 0, kFilterEntrySize);
        } else if (n != kFilterEntrySize) {
            config_warning(path, f.line_number(), "not 8 bytes (masks, then values of CLA INS P1 P2), ignored");
            continue;
        }
        if (count == 255) {
            config_error(path, f.line_number(), "more than 255 entries, the rest refused");
            break;
        }
        std::memcpy(block + 1 + count * kFilterEntrySize, entry, kFilterEntrySize);
        ++count;
    }
    if (count == 0) {
        config_warning(path, 0, "no entry: %s line %d leaves %s without a filter", use.policy_path.c_str(), use.line,
                       use.user.c_str());
        return -1;
    }
    block[0] = static_cast<uint8_t>(count);
    size_t size = 1 + count * kFilterEntrySize;
    // Only a block of the same count can be the same, and only such a block is
    // compared: a shorter one may end the used area.
    for (size_t off = 0; off < t.filter_used; off += 1 + t.filters[off] * kFilterEntrySize) {
        if (t.filters[off] == count && std::memcmp(t.filters + off, block, size) == 0) return static_cast<int32_t>(off);
    }
    if (t.filter_used + size > kFilterAreaSize) {
        config_error(path, 0, "filter area full (%d bytes), filter refused", static_cast<int>(kFilterAreaSize));
        return -1;
    }
    std::memcpy(t.filters + t.filter_used, block, size);
    size_t off = t.filter_used;
    t.filter_used += size;
    return static_cast<int32_t>(off);
}

void read_policy_file(const ServerState& st, AccessTables& tables, int seid) {
    if (seid < 0 || seid >= kMaxSeids) return;
    tables.policy_read[seid] = true;
    std::string path = st.config_dir + st.seids.text(seid) + ".txt";
    LineFile f(path, 1024);
    if (!f.is_open()) {
        // An operator who wrote a restriction must hear that nothing enforces it.
        if (errno != ENOENT && errno != ENOTDIR)
            config_error(path, 0, "cannot be read (%s): SEID %s keeps the default policy", std::strerror(errno),
                         st.seids.text(seid));
        return;
    }
    tables.policy_own[seid] = true;
    std::string line;
    Policy& p = tables.policies[seid];
    while (f.next(&line)) {
        const int line_no = f.line_number();
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        int32_t aid = -1;
        if (t[0] != "default") {
            uint8_t bytes[kMaxAidBytes];
            size_t n = 0;
            // Refused whole, never cut: a rule for a part of the AID written would judge
            // every application that begins with that part.
            if (!hex_decode(t[0], bytes, sizeof bytes, &n) || n == 0) {
                config_error(path, line_no,
                             "%s is neither default nor an AID (1 to 16 bytes as pairs of hexadecimal digits); "
                             "the rest of the file is not read",
                             t[0].c_str());
                break;
            }
            aid = aid_find_or_add(tables, bytes, n);
            if (aid < -1) {
                config_error(path, line_no, "AID table full (%d), the rest of the file is not read", kMaxAids);
                break;
            }
        }
        int32_t n_users;
        if (t.size() < 3 || !parse_int32(t[2], &n_users)) {
            config_error(path, line_no,
                         "an AID, yes or no, and a user count expected; the rest of the file is not read");
            break;
        }
        int open = t[1] == "yes" ? 1 : 0;
        if (t[1] != "yes" && t[1] != "no")
            config_warning(path, line_no, "%s is read as no (only yes is true)", t[1].c_str());
        if (p.rule_count >= kMaxRules) {
            config_error(path, line_no, "more than %d rules, the rest refused", kMaxRules);
            break;
        }
        if (n_users > static_cast<int32_t>(t.size() - 3))
            config_warning(path, line_no, "%d users announced, %d given", n_users, static_cast<int>(t.size() - 3));
        Rule& r = p.rules[p.rule_count];
        r.aid = aid;
        r.open = open;
        r.user_count = 0;
        r.first_user = tables.rule_user_count;
        for (int32_t k = 0; k < n_users && 3 + static_cast<size_t>(k) < t.size(); ++k) {
            const std::string& tok = t[3 + static_cast<size_t>(k)];
            size_t colon = tok.find(':');
            const std::string name = tok.substr(0, colon);
            int uid = tables.user_find_by_cn(name);
            if (uid < 0) {
                config_warning(path, line_no, "user %s is not in users.txt, skipped", name.c_str());
                continue;
            }
            if (tables.rule_user_count >= kMaxRuleUsers) {
                config_error(path, line_no, "rule-user list full (%d), %s refused", kMaxRuleUsers, tok.c_str());
                break;
            }
            RuleUser& ru = tables.rule_users[tables.rule_user_count++];
            ru.uid = uid;
            ru.filter = -1;
            if (colon != std::string::npos) {
                if (open)
                    config_warning(path, line_no, "filter of %s ignored: a rule open to all filters nobody",
                                   name.c_str());
                else
                    ru.filter =
                        load_filter(st.config_dir, tables, tok.substr(colon + 1), FilterUse{path, line_no, name});
            }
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

// One verdict of the policy on an application that the card may select.
struct Verdict {
    int result = -1;
    int32_t rule = -1;
    int32_t position = -1;
    int32_t filter = -1;
};

// The rules of the SEID's policy in order, the first that matches deciding, for the
// application the card selects: the one whose AID is exactly aid, or with unlisted set
// one that no AID rule names (which only "default" rules and the default access judge).
Verdict walk_rules(const AccessTables& t, int seid, const uint8_t* aid, size_t aid_len, bool unlisted, int uid) {
    const Policy& p = t.policies[seid];
    for (int i = 0; i < p.rule_count; ++i) {
        const Rule& r = p.rules[i];
        if (r.aid >= 0) {
            const Aid& a = t.aids[r.aid];
            if (unlisted || a.len != aid_len || std::memcmp(a.bytes, aid, aid_len) != 0) continue;
        }
        int position = -1;
        for (int j = 0; j < r.user_count; ++j)
            if (t.rule_users[r.first_user + j].uid == uid) {
                position = j;
                break;
            }
        if (position >= 0) {
            if (r.open) return Verdict{};
            return Verdict{0, i, position, t.rule_users[r.first_user + position].filter};
        }
        if (!r.open) return Verdict{};
        return r.aid < 0 ? Verdict{0, i, -1, -1} : Verdict{0, -1, -1, -1};
    }
    return p.default_access ? Verdict{0, -1, -1, -1} : Verdict{};
}

// Whether aid begins the listed AID a (or is it).
bool aid_begins(const Aid& a, const uint8_t* aid, size_t aid_len) {
    return aid_len >= 1 && aid_len <= a.len && std::memcmp(a.bytes, aid, aid_len) == 0;
}

// The policy's verdict on a SELECT of aid for uid, a row of tables. A card resolves an
// AID that begins longer ones to whichever of them it holds first (or next, with P2
// 02), listed or not: such a SELECT is admitted only when every listed AID it begins
// and an unlisted application are, and the filters of all of them judge what follows.
// An AID that begins no longer listed one selects exactly that application.
int judge_select(const AccessRef& tables, int seid_index, const uint8_t* aid, size_t aid_len, int uid,
                 Selection* selection) {
    const AccessTables& t = *tables;
    const Policy& p = t.policies[seid_index];
    bool partial = false;
    for (int i = 0; i < p.rule_count; ++i) {
        const Rule& r = p.rules[i];
        if (r.aid >= 0 && aid_len < t.aids[r.aid].len && aid_begins(t.aids[r.aid], aid, aid_len)) partial = true;
    }
    // Every verdict in turn, as the rules give them: one refusal refuses the selection,
    // and the filters of all of them judge what follows, each once.
    int32_t filters[kSelectionFilters] = {};
    int32_t filter_count = 0;
    auto admits = [&](const Verdict& v) {
        if (v.result != 0) return false;
        if (v.filter < 0) return true;
        for (int k = 0; k < filter_count; ++k)
            if (filters[k] == v.filter) return true;
        // Cannot happen: every filter is a rule's, and a policy has at most as many
        // rules as a record has room for filters.
        if (filter_count == kSelectionFilters) return false;
        filters[filter_count++] = v.filter;
        return true;
    };
    // The first verdict names the rule and position of the selection.
    Verdict first;
    if (!partial) {
        first = walk_rules(t, seid_index, aid, aid_len, false, uid);
        if (!admits(first)) return -1;
    } else {
        int count = 0;
        for (int i = 0; i < p.rule_count && count < kMaxRules; ++i) {
            const Rule& r = p.rules[i];
            if (r.aid < 0 || !aid_begins(t.aids[r.aid], aid, aid_len)) continue;
            const Verdict v = walk_rules(t, seid_index, t.aids[r.aid].bytes, t.aids[r.aid].len, false, uid);
            if (count++ == 0) first = v;
            if (!admits(v)) return -1;
        }
        const Verdict unlisted = walk_rules(t, seid_index, nullptr, 0, true, uid);
        if (count == 0) first = unlisted;
        if (!admits(unlisted)) return -1;
    }
    if (selection) {
        // The reader and the channel stay the caller's.
        selection->admitted = true;
        selection->seid = seid_index;
        selection->rule = first.rule;
        selection->position = first.position;
        selection->filter_count = filter_count;
        std::memcpy(selection->filters, filters, sizeof filters);
        selection->tables = tables;
        selection->manage = Selection::Manage::none;
        selection->manage_p2 = 0;
    }
    return 0;
}

bool filter_blocks(const AccessTables& t, int32_t offset, const uint8_t* header) {
    if (offset < 0 || static_cast<size_t>(offset) >= t.filter_used) return false;
    size_t count = t.filters[offset];
    const uint8_t* e = t.filters + offset + 1;
    for (size_t i = 0; i < count; ++i, e += kFilterEntrySize) {
        bool hit = true;
        for (int b = 0; b < 4; ++b)
            if ((header[b] & e[b]) != e[4 + b]) hit = false;
        if (hit) return true;
    }
    return false;
}

// Whether any of the filters of a selection, in the tables that judged it, blocks the
// command header.
bool any_filter_blocks(const AccessTables* t, const int32_t* filters, int32_t count, const uint8_t* header) {
    if (count <= 0) return false;
    if (!t) return true;
    for (int32_t k = 0; k < count && k < kSelectionFilters; ++k)
        if (filter_blocks(*t, filters[k], header)) return true;
    return false;
}

// The class byte as the same command carries it on the basic channel: a filter is
// written for the commands, whatever channel they take. Chaining and secure messaging
// stay as the class of the basic channel codes them.
uint8_t basic_channel_class(uint8_t cla) {
    if (cla == 0xFF || (cla & 0x40) == 0) return cla;
    const uint8_t chaining = cla & 0x10;
    if ((cla & 0x80) == 0) return static_cast<uint8_t>(chaining | ((cla & 0x20) ? 0x08 : 0x00));
    return static_cast<uint8_t>(0x80 | chaining | ((cla & 0x20) ? 0x04 : 0x00));
}

void mark_channels_unknown(ChannelRecords& records) {
    for (int c = 1; c < kLogicalChannels; ++c) {
        ChannelRecord* r = records.get(c);
        *r = ChannelRecord{};
        r->seid = kChannelUnknown;
    }
}

static_assert(kMaxRules <= kSelectionFilters, "a record keeps the filters of every rule of a policy");

// As Selection{} leaves it. The tables are nearly always none (the record of the last
// command went with its judge) and are let go only when held.
void clear_selection(Selection& selection) {
    static_cast<SelectionFields&>(selection) = SelectionFields{};
    if (selection.tables) selection.tables.reset();
}

}  // namespace

void policies_set_default_access(AccessTables& tables, int allowed) {
    for (Policy& p : tables.policies) p.default_access = allowed;
}

void read_policy_files(const ServerState& st, AccessTables& tables) {
    for (int s = 0; s < st.seids.count(); ++s) read_policy_file(st, tables, s);
}

void read_policy_files_after_identification(const ServerState& st, AccessTables& tables) {
    for (int s = 0; s < st.seids.count(); ++s)
        if (!tables.policy_read[s]) read_policy_file(st, tables, s);

    // The aliases of one slot: a SEID without a policy file of its own judges by the
    // first alias (in table order) that has one, so that the slot is not open under one
    // name and restricted under another. Aliases with files of their own keep them.
    bool done[kMaxSeids] = {};
    for (int s = 0; s < st.seids.count(); ++s) {
        const int reader = st.seids.reader(s);
        if (done[s] || reader < 0) continue;
        int source = -1;
        int own_count = 0;
        std::string own_files;
        for (int a = s; a < st.seids.count(); ++a) {
            if (st.seids.reader(a) != reader) continue;
            done[a] = true;
            if (!tables.policy_own[a]) continue;
            if (source < 0) source = a;
            ++own_count;
            own_files += std::string(own_count > 1 ? ", " : "") + st.seids.text(a) + ".txt";
        }
        if (source < 0) continue;
        for (int a = s; a < st.seids.count(); ++a)
            if (st.seids.reader(a) == reader && !tables.policy_own[a]) tables.policies[a] = tables.policies[source];
        if (own_count > 1) {
            const Slot* slot = st.slot_table.get(reader);
            console_print(0, "** reader# %03d has several policy files (%s): each of its SEIDs judges by its own\n",
                          slot ? slot->slot_number : -1, own_files.c_str());
        }
    }
}

void read_policy_files_after_identification(const ServerState& st) {
    auto tables = std::make_shared<AccessTables>(*access_tables());
    read_policy_files_after_identification(st, *tables);
    access_publish(std::move(tables));
}

int policy_rule_count(int seid_index) {
    return seid_index >= 0 && seid_index < kMaxSeids ? access_tables()->policies[seid_index].rule_count : 0;
}

size_t filter_area_used() {
    return access_tables()->filter_used;
}

int apdu_firewall_check(ServerState& st, int seid_index, uint8_t* apdu, size_t len, int uid, Selection* selection) {
    return apdu_firewall_check(st, access_tables(), seid_index, apdu, len, uid, selection);
}

int command_channel(uint8_t cla) {
    if (cla == 0xFF) return 0;
    return (cla & 0x40) ? 4 + (cla & 0x0F) : cla & 0x03;
}

int apdu_firewall_check(ServerState& st, const AccessRef& tables, int seid_index, uint8_t* apdu, size_t len, int uid,
                        Selection* selection) {
    if (selection) clear_selection(*selection);
    if (seid_index < 0 || seid_index >= kMaxSeids || len < 4) return -1;
    const int reader = st.seids.reader(seid_index);
    Slot* slot = st.slot_table.get(reader);
    if (!slot) return -1;

    // The low bits of the further interindustry classes name channels 4-19: clearing
    // them would send the command to another channel than the one it is judged for.
    if ((apdu[0] & 0xC0) != 0x40) apdu[0] &= 0xFC;
    const int channel = command_channel(apdu[0]);
    if (selection) {
        selection->reader = reader;
        selection->channel = channel;
        selection->seid = seid_index;
    }
    // Every interindustry class (first and further, any channel, secure messaging or
    // chaining) and every P2 (first or next occurrence, any answer form) selects by
    // name. A proprietary class does not: a card hands it to the selected application,
    // which may answer 9000 to anything.
    const bool interindustry = (apdu[0] & 0x80) == 0;
    if (interindustry && apdu[1] == 0xA4 && apdu[2] == 0x04) {
        const uint8_t* aid;
        size_t aid_len;
        if (!select_aid(apdu, len, &aid, &aid_len)) return -1;
        return judge_select(tables, seid_index, aid, aid_len, uid, selection);
    }

    const ChannelRecord* record = slot->selections.get(channel);
    if (!record) return -2;
    const uint8_t header[4] = {basic_channel_class(apdu[0]), apdu[1], apdu[2], apdu[3]};
    int verdict;
    if (record->seid == kChannelAtStart) {
        // No SELECT accepted on this channel since it was opened or the card powered:
        // the card's default application answers.
        Selection start;
        if (judge_select(tables, seid_index, apdu, 0, uid, &start) != 0) return -2;
        verdict = any_filter_blocks(start.tables.get(), start.filters, start.filter_count, header) ? -3 : 0;
    } else if (record->seid != seid_index) {
        return -2;
    } else {
        verdict = any_filter_blocks(record->tables.get(), record->filters, record->filter_count, header) ? -3 : 0;
    }
    if (verdict == 0 && selection && apdu[1] == 0x70) {
        // MANAGE CHANNEL. One in a proprietary class is the selected application's to
        // read: if it opened or closed a channel, which one is not known.
        if (!interindustry)
            selection->manage = Selection::Manage::unsure;
        else if (apdu[2] == 0x00)
            selection->manage = Selection::Manage::open;
        else if (apdu[2] == 0x80)
            selection->manage = Selection::Manage::close;
        selection->manage_p2 = apdu[3];
    }
    return verdict;
}

void firewall_select_answered(ServerState& st, const Selection& selection, const uint8_t* rsp, size_t len) {
    if ((!selection.admitted && selection.manage == Selection::Manage::none) || len < 2) return;
    const uint8_t sw1 = rsp[len - 2], sw2 = rsp[len - 1];
    const bool ok = sw1 == 0x90 && sw2 == 0x00;
    const bool accepted = ok || sw1 == 0x61 || sw1 == 0x62 || sw1 == 0x63;
    if (!accepted) return;
    Slot* slot = st.slot_table.get(selection.reader);
    if (!slot) return;
    ChannelRecords& records = slot->selections;
    ChannelRecord* own = records.get(selection.channel);
    if (!own) return;
    if (selection.admitted) {
        own->seid = selection.seid;
        own->rule = selection.rule;
        own->position = selection.position;
        own->filter_count = selection.filter_count;
        std::memcpy(own->filters, selection.filters, sizeof own->filters);
        // Most selections are judged by the tables of the last: no count to move.
        if (own->tables != selection.tables) own->tables = selection.tables;
        return;
    }
    if (selection.manage == Selection::Manage::open) {
        // P2 00 lets the card choose the channel and name it in its answer.
        int target = selection.manage_p2;
        if (target == 0) target = ok && len == 3 ? rsp[0] : -1;
        ChannelRecord* opened = target >= 1 ? records.get(target) : nullptr;
        if (!opened) {
            mark_channels_unknown(records);
            return;
        }
        // Opened from the basic channel, a channel starts on the default application;
        // opened from another, on the application selected there.
        *opened = selection.channel != 0 ? *own : ChannelRecord{};
    } else if (selection.manage == Selection::Manage::close) {
        // P2 00 closes the channel the command went to; the basic channel stays.
        ChannelRecord* closed = records.get(selection.manage_p2 != 0 ? selection.manage_p2 : selection.channel);
        if (closed && closed != records.get(0)) *closed = ChannelRecord{};
    } else {
        mark_channels_unknown(records);
    }
}

bool selection_unfiltered(const Selection& selection) {
    return selection.admitted && selection.filter_count == 0;
}

}  // namespace brix
