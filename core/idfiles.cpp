/*
 * Loads the text files that name users, ATRs, reader types and serial numbers into fixed-size
 * tables, and answers lookups on them. Users go into an AccessTables object that is filled
 * privately and then published whole, while the other rows live in static arrays, each with a
 * count of its valid rows. A reader fills the row just past the count and raises the count once
 * the row is accepted, so the next line overwrites a refused row. Searches return a row number or
 * -1, and the serial rows lead on to a SEID.
 */
#include "core/idfiles.h"

#include <cstring>
#include <vector>

#include "core/config_report.h"
#include "core/policy.h"
#include "core/settings.h"
#include "core/slots.h"
#include "core/text.h"

namespace brix {

namespace {

struct AtrName {
    char atr[kIdTextMax + 1];
    char name[64];
};
AtrName g_atr_names[kMaxAtrNames];
int g_atr_name_count = 0;

char g_types[kMaxTypes][kIdTextMax + 1];
int g_type_count = 0;

struct ReaderSerial {
    char serial[kIdTextMax + 1];
    int32_t seid;
    char type[kIdTextMax + 1];
    // False when the line gave no quoted type; the row then matches its serial number on a reader
    // of any type.
    bool has_type;
};
ReaderSerial g_reader_serials[kMaxSerials];
int g_reader_serial_count = 0;

struct CardSerial {
    char serial[kIdTextMax + 1];
    int32_t seid;
};
CardSerial g_card_serials[kMaxSerials];
int g_card_serial_count = 0;

// A line of an identifier file with fewer words than its rows need ends the file.
bool too_few_words(const std::vector<std::string>& t, const std::string& path, int line_no) {
    // The message prints t[0], so t must hold at least one word. True tells the caller to stop
    // reading, not just to skip the line.
    if (t.size() >= 2) return false;
    config_error(path, line_no, "%s alone: two words expected, the rest of the file is not read", t[0].c_str());
    return true;
}

void read_atr_names() {
    const std::string path = g_config_dir + "atr.txt";
    LineFile f(path, 128);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        if (too_few_words(t, path, f.line_number())) break;
        if (g_atr_name_count >= kMaxAtrNames) {
            config_error(path, f.line_number(), "more than %d rows, the rest refused", kMaxAtrNames);
            break;
        }
        AtrName& a = g_atr_names[g_atr_name_count];
        // Both texts must fit. If the name is too long, the ATR already copied does no harm,
        // because the count has not moved.
        if (!copy_bounded(a.atr, sizeof a.atr, t[0]) || !copy_bounded(a.name, sizeof a.name, t[1])) {
            config_error(path, f.line_number(), "over-long row refused");
            continue;
        }
        ++g_atr_name_count;
    }
}

void read_types() {
    const std::string path = g_config_dir + "type.txt";
    LineFile f(path, 128);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        // The type is cut from the raw line and not from the tokens, so it may contain spaces:
        // "Reader A" in quotes has start 1 and end 9, which gives the 8 characters between them.
        // Without quotes the text runs to the end of the line.
        size_t start = line.find_first_not_of('"');
        // A line with nothing but quotes, or an empty one, has no type to store.
        if (start == std::string::npos) continue;
        size_t end = line.find_first_of("\"\r\n", start);
        std::string type = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (g_type_count >= kMaxTypes) {
            config_error(path, f.line_number(), "more than %d types, the rest refused", kMaxTypes);
            break;
        }
        if (copy_bounded(g_types[g_type_count], sizeof g_types[0], type))
            ++g_type_count;
        else
            config_error(path, f.line_number(), "type longer than %d characters refused", static_cast<int>(kIdTextMax));
    }
}

void read_reader_serials() {
    const std::string path = g_config_dir + "readersn.txt";
    LineFile f(path, 256);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        if (too_few_words(t, path, f.line_number())) break;
        if (g_reader_serial_count >= kMaxSerials) {
            config_error(path, f.line_number(), "more than %d rows, the rest refused", kMaxSerials);
            break;
        }
        ReaderSerial& r = g_reader_serials[g_reader_serial_count];
        if (!copy_bounded(r.serial, sizeof r.serial, t[0])) {
            config_error(path, f.line_number(), "serial number longer than %d characters, row refused",
                         static_cast<int>(kIdTextMax));
            continue;
        }
        // The static row may still hold values from an earlier load, so the type is cleared before
        // the line is searched for one.
        r.has_type = false;
        r.type[0] = '\0';
        // The type starts one character after the SEID, behind an opening quote,
        // and runs to the closing quote.
        size_t seid_pos = line.find(t[1], line.find(t[0]) + t[0].size());
        size_t start = seid_pos + t[1].size() + 1;
        if (start < line.size() && line.find('"', start) != std::string::npos) {
            if (line[start] == '"') ++start;
            size_t close = line.find('"', start);
            std::string type = line.substr(start, close == std::string::npos ? std::string::npos : close - start);
            // Without its type the row would bind the serial on a reader of any type.
            if (!copy_bounded(r.type, sizeof r.type, type)) {
                config_error(path, f.line_number(), "reader type of %s longer than %d characters, row refused",
                             r.serial, static_cast<int>(kIdTextMax));
                continue;
            }
            r.has_type = true;
        }
        // Done last, when the row can no longer be refused, so that a refused row adds no SEID to
        // the table.
        r.seid = seid_add_or_find(t[1]);
        ++g_reader_serial_count;
    }
}

void read_card_serials() {
    const std::string path = g_config_dir + "cardsn.txt";
    LineFile f(path, 128);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        if (too_few_words(t, path, f.line_number())) break;
        if (g_card_serial_count >= kMaxSerials) {
            config_error(path, f.line_number(), "more than %d rows, the rest refused", kMaxSerials);
            break;
        }
        CardSerial& c = g_card_serials[g_card_serial_count];
        if (!copy_bounded(c.serial, sizeof c.serial, t[0])) {
            config_error(path, f.line_number(), "serial number longer than %d characters, row refused",
                         static_cast<int>(kIdTextMax));
            continue;
        }
        c.seid = seid_add_or_find(t[1]);
        ++g_card_serial_count;
    }
}

}  // namespace

void read_users(AccessTables& tables, NewSeids new_seids) {
    const std::string path = g_config_dir + "users.txt";
    LineFile f(path, 1024);
    std::string line;
    while (f.next(&line)) {
        const int line_no = f.line_number();
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        // Stays -1 for "all", since parse_int32 is then not called.
        int32_t n = -1;
        const bool all = t.size() >= 2 && t[1] == "all";
        if (t.size() < 2 || (!all && !parse_int32(t[1], &n))) {
            config_error(path, line_no, "%s: a name, then all or a SEID count; the rest of the file is not read",
                         t[0].c_str());
            // Users on later lines are then missing from the tables, and policy rules that name
            // them skip them with a warning.
            break;
        }
        // -1 is how "all" is kept: a count written below 0 must not grant every SEID.
        if (!all && n < 0) {
            config_error(path, line_no, "SEID count %s of %s below 0, user refused", t[1].c_str(), t[0].c_str());
            continue;
        }
        if (tables.user_count >= kMaxUsers) {
            config_error(path, line_no, "more than %d users, %s refused", kMaxUsers, t[0].c_str());
            // Reading goes on, so that further users who do not fit are reported by name too.
            continue;
        }
        if (t[0].size() > kIdTextMax) {
            config_error(path, line_no, "user name longer than %d characters refused", static_cast<int>(kIdTextMax));
            continue;
        }
        // Written as a subtraction because n may be any positive int32, and adding it to the used
        // count could overflow. For "all", n is -1 and takes no room.
        if (n > kMaxUserSeids - tables.user_seid_used) {
            config_error(path, line_no, "user-SEID list full (%d), %s refused", kMaxUserSeids, t[0].c_str());
            continue;
        }
        // The row is taken only after every check that can refuse the user, so a refused one
        // leaves no gap.
        User& u = tables.users[tables.user_count++];
        copy_bounded(u.name, sizeof u.name, t[0]);
        u.seid_count = n;
        // The user's SEIDs are the n entries from here on, in the order of the line.
        u.first = tables.user_seid_used;
        for (int k = 0; k < n; ++k) {
            // Words 0 and 1 are the name and the count. For "user1 3 A B" k = 2 gives word 4 of 4,
            // which raises the warning and stores -1; with a larger count the later positions
            // store -1 silently.
            size_t tok = 2 + static_cast<size_t>(k);
            int seid = -1;
            if (tok >= t.size()) {
                // The missing positions stay empty, as designed: said once per line.
                if (tok == t.size())
                    config_warning(path, line_no, "%s: %d SEIDs announced, %d given", t[0].c_str(), n,
                                   static_cast<int>(t.size() - 2));
            } else if (t[tok].size() > kSeidTextMax) {
                config_error(path, line_no, "SEID longer than %d characters refused", static_cast<int>(kSeidTextMax));
            } else {
                seid = new_seids == NewSeids::Add ? seid_add_or_find(t[tok]) : seid_find(t[tok]);
            }
            // Stored even when it is -1, so that exactly n entries are used and the next user's
            // first stays right.
            tables.user_seids[tables.user_seid_used++] = seid;
        }
    }
}

void read_identifier_files() {
    // Starting from zero lets a repeated call replace the rows instead of appending to them.
    g_atr_name_count = g_type_count = g_reader_serial_count = g_card_serial_count = 0;
    auto tables = std::make_shared<AccessTables>();
    // This is the verdict for a SELECT that no rule of a SEID's policy decides.
    policies_set_default_access(*tables, g_settings.se_default_access);
    read_users(*tables, NewSeids::Add);
    read_atr_names();
    read_types();
    read_reader_serials();
    read_card_serials();
    // Must follow the other readers: rules look their users up in these tables, and one policy
    // file is sought for each SEID known by now, including those added from the user and serial
    // files.
    read_policy_files(*tables);
    // Published last, so that lookups never meet half-filled tables.
    access_publish(std::move(tables));
}

int user_count() {
    return access_tables()->user_count;
}

int user_find_by_cn(const std::string& name) {
    // The row belongs to the tables published at this moment. A separate later call may see newer
    // tables, where the same row can be another user.
    return access_tables()->user_find_by_cn(name);
}

int atr_name_count() {
    return g_atr_name_count;
}

int reader_type_find(const std::string& type) {
    for (int i = 0; i < g_type_count; ++i)
        if (type == g_types[i]) return i;
    return -1;
}

int reader_serial_find(const std::string& serial, const std::string& type) {
    for (int i = 0; i < g_reader_serial_count; ++i) {
        const ReaderSerial& r = g_reader_serials[i];
        // The first match in file order wins, so a row without a type hides a later row that has
        // the same serial number and a type.
        if (serial == r.serial && (!r.has_type || type == r.type)) return i;
    }
    return -1;
}

int card_serial_find(const std::string& serial) {
    for (int i = 0; i < g_card_serial_count; ++i)
        if (serial == g_card_serials[i].serial) return i;
    return -1;
}

int reader_serial_seid(int row) {
    // Accepts the -1 of a failed reader_serial_find and passes it on, so the two calls can be
    // chained without a check between them.
    return row >= 0 && row < g_reader_serial_count ? g_reader_serials[row].seid : -1;
}

int card_serial_seid(int row) {
    return row >= 0 && row < g_card_serial_count ? g_card_serials[row].seid : -1;
}

}  // namespace brix
