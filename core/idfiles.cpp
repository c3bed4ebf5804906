#include "core/idfiles.h"

#include <cstring>
#include <vector>

#include "core/config_report.h"
#include "core/policy.h"
#include "core/server_state.h"
#include "core/text.h"

namespace brix {

namespace {

// A line of an identifier file with fewer words than its rows need ends the file.
bool too_few_words(const std::vector<std::string>& t, const std::string& path, int line_no) {
    // The message prints t[0], so t must hold at least one word. True tells the caller to stop
    // reading, not just to skip the line.
    if (t.size() >= 2) return false;
    config_error(path, line_no, "%s alone: two words expected, the rest of the file is not read", t[0].c_str());
    return true;
}

}  // namespace

void IdentifierTables::read_atr_names(const std::string& dir) {
    const std::string path = dir + "atr.txt";
    LineFile f(path, 128);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        if (too_few_words(t, path, f.line_number())) break;
        if (atr_name_count_ >= kMaxAtrNames) {
            config_error(path, f.line_number(), "more than %d rows, the rest refused", kMaxAtrNames);
            break;
        }
        AtrName& a = atr_names_[atr_name_count_];
        if (!copy_bounded(a.atr, sizeof a.atr, t[0]) || !copy_bounded(a.name, sizeof a.name, t[1])) {
            config_error(path, f.line_number(), "over-long row refused");
            continue;
        }
        ++atr_name_count_;
    }
}

void IdentifierTables::read_types(const std::string& dir) {
    const std::string path = dir + "type.txt";
    LineFile f(path, 128);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        size_t start = line.find_first_not_of('"');
        if (start == std::string::npos) continue;
        size_t end = line.find_first_of("\"\r\n", start);
        std::string type = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (type_count_ >= kMaxTypes) {
            config_error(path, f.line_number(), "more than %d types, the rest refused", kMaxTypes);
            break;
        }
        if (copy_bounded(types_[type_count_], sizeof types_[0], type))
            ++type_count_;
        else
            config_error(path, f.line_number(), "type longer than %d characters refused", static_cast<int>(kIdTextMax));
    }
}

void IdentifierTables::read_reader_serials(const std::string& dir, SeidTable& seids) {
    const std::string path = dir + "readersn.txt";
    LineFile f(path, 256);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        if (too_few_words(t, path, f.line_number())) break;
        if (reader_serial_count_ >= kMaxSerials) {
            config_error(path, f.line_number(), "more than %d rows, the rest refused", kMaxSerials);
            break;
        }
        ReaderSerial& r = reader_serials_[reader_serial_count_];
        if (!copy_bounded(r.serial, sizeof r.serial, t[0])) {
            config_error(path, f.line_number(), "serial number longer than %d characters, row refused",
                         static_cast<int>(kIdTextMax));
            continue;
        }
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
        r.seid = seids.add_or_find(t[1]);
        ++reader_serial_count_;
    }
}

void IdentifierTables::read_card_serials(const std::string& dir, SeidTable& seids) {
    const std::string path = dir + "cardsn.txt";
    LineFile f(path, 128);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        if (too_few_words(t, path, f.line_number())) break;
        if (card_serial_count_ >= kMaxSerials) {
            config_error(path, f.line_number(), "more than %d rows, the rest refused", kMaxSerials);
            break;
        }
        CardSerial& c = card_serials_[card_serial_count_];
        if (!copy_bounded(c.serial, sizeof c.serial, t[0])) {
            config_error(path, f.line_number(), "serial number longer than %d characters, row refused",
                         static_cast<int>(kIdTextMax));
            continue;
        }
        c.seid = seids.add_or_find(t[1]);
        ++card_serial_count_;
    }
}

void read_users(const std::string& dir, SeidTable& seids, AccessTables& tables, NewSeids new_seids) {
    const std::string path = dir + "users.txt";
    LineFile f(path, 1024);
    std::string line;
    while (f.next(&line)) {
        const int line_no = f.line_number();
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        int32_t n = -1;
        const bool all = t.size() >= 2 && t[1] == "all";
        if (t.size() < 2 || (!all && !parse_int32(t[1], &n))) {
            config_error(path, line_no, "%s: a name, then all or a SEID count; the rest of the file is not read",
                         t[0].c_str());
            break;
        }
        // -1 is how "all" is kept: a count written below 0 must not grant every SEID.
        if (!all && n < 0) {
            config_error(path, line_no, "SEID count %s of %s below 0, user refused", t[1].c_str(), t[0].c_str());
            continue;
        }
        if (tables.user_count >= kMaxUsers) {
            config_error(path, line_no, "more than %d users, %s refused", kMaxUsers, t[0].c_str());
            continue;
        }
        if (t[0].size() > kIdTextMax) {
            config_error(path, line_no, "user name longer than %d characters refused", static_cast<int>(kIdTextMax));
            continue;
        }
        if (n > kMaxUserSeids - tables.user_seid_used) {
            config_error(path, line_no, "user-SEID list full (%d), %s refused", kMaxUserSeids, t[0].c_str());
            continue;
        }
        User& u = tables.users[tables.user_count++];
        copy_bounded(u.name, sizeof u.name, t[0]);
        u.seid_count = n;
        u.first = tables.user_seid_used;
        for (int k = 0; k < n; ++k) {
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
                seid = new_seids == NewSeids::Add ? seids.add_or_find(t[tok]) : seids.find(t[tok]);
            }
            tables.user_seids[tables.user_seid_used++] = seid;
        }
    }
}

void IdentifierTables::read(const std::string& dir, SeidTable& seids) {
    atr_name_count_ = type_count_ = reader_serial_count_ = card_serial_count_ = 0;
    read_atr_names(dir);
    read_types(dir);
    read_reader_serials(dir, seids);
    read_card_serials(dir, seids);
}

void read_identifier_files(ServerState& state) {
    auto tables = std::make_shared<AccessTables>();
    policies_set_default_access(*tables, state.settings.se_default_access);
    read_users(state.config_dir, state.seids, *tables, NewSeids::Add);
    state.ids.read(state.config_dir, state.seids);
    read_policy_files(state, *tables);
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

int IdentifierTables::reader_type_find(const std::string& type) const {
    for (int i = 0; i < type_count_; ++i)
        if (type == types_[i]) return i;
    return -1;
}

int IdentifierTables::reader_serial_find(const std::string& serial, const std::string& type) const {
    for (int i = 0; i < reader_serial_count_; ++i) {
        const ReaderSerial& r = reader_serials_[i];
        if (serial == r.serial && (!r.has_type || type == r.type)) return i;
    }
    return -1;
}

int IdentifierTables::card_serial_find(const std::string& serial) const {
    for (int i = 0; i < card_serial_count_; ++i)
        if (serial == card_serials_[i].serial) return i;
    return -1;
}

int IdentifierTables::reader_serial_seid(int row) const {
    return row >= 0 && row < reader_serial_count_ ? reader_serials_[row].seid : -1;
}

int IdentifierTables::card_serial_seid(int row) const {
    return row >= 0 && row < card_serial_count_ ? card_serials_[row].seid : -1;
}

}  // namespace brix
