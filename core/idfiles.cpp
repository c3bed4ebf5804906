#include "core/idfiles.h"

#include <cstring>
#include <vector>

#include "core/console.h"
#include "core/policy.h"
#include "core/settings.h"
#include "core/slots.h"
#include "core/text.h"

namespace brix {

namespace {

User g_users[kMaxUsers];
int g_user_count = 0;
int32_t g_user_seids[kMaxUserSeids];
int g_user_seid_used = 0;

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

void read_users() {
    LineFile f(g_config_dir + "users.txt", 1024);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        if (t.size() < 2) break;
        int32_t n = -1;
        const bool all = t[1] == "all";
        if (!all && !parse_int32(t[1], &n)) break;
        // -1 is how "all" is kept: a count written below 0 must not grant every SEID.
        if (!all && n < 0) {
            console_print(0, "** users.txt: SEID count %s of %s below 0, user refused\n", t[1].c_str(), t[0].c_str());
            continue;
        }
        if (g_user_count >= kMaxUsers) {
            console_print(0, "** users.txt: more than %d users, %s refused\n", kMaxUsers, t[0].c_str());
            continue;
        }
        if (t[0].size() > kIdTextMax) {
            console_print(0, "** users.txt: user name longer than %d characters refused\n", static_cast<int>(kIdTextMax));
            continue;
        }
        if (n > kMaxUserSeids - g_user_seid_used) {
            console_print(0, "** users.txt: user-SEID list full (%d), %s refused\n", kMaxUserSeids, t[0].c_str());
            continue;
        }
        User& u = g_users[g_user_count++];
        copy_bounded(u.name, sizeof u.name, t[0]);
        u.seid_count = n;
        u.first = g_user_seid_used;
        for (int k = 0; k < n; ++k) {
            size_t tok = 2 + static_cast<size_t>(k);
            g_user_seids[g_user_seid_used++] = tok < t.size() ? seid_add_or_find(t[tok]) : -1;
        }
    }
}

void read_atr_names() {
    LineFile f(g_config_dir + "atr.txt", 128);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        if (t.size() < 2) break;
        if (g_atr_name_count >= kMaxAtrNames) {
            console_print(0, "** atr.txt: more than %d rows, the rest refused\n", kMaxAtrNames);
            break;
        }
        AtrName& a = g_atr_names[g_atr_name_count];
        if (!copy_bounded(a.atr, sizeof a.atr, t[0]) || !copy_bounded(a.name, sizeof a.name, t[1])) {
            console_print(0, "** atr.txt: over-long row refused\n");
            continue;
        }
        ++g_atr_name_count;
    }
}

void read_types() {
    LineFile f(g_config_dir + "type.txt", 128);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        size_t start = line.find_first_not_of('"');
        if (start == std::string::npos) continue;
        size_t end = line.find_first_of("\"\r\n", start);
        std::string type = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (g_type_count >= kMaxTypes) {
            console_print(0, "** type.txt: more than %d types, the rest refused\n", kMaxTypes);
            break;
        }
        if (copy_bounded(g_types[g_type_count], sizeof g_types[0], type)) ++g_type_count;
    }
}

void read_reader_serials() {
    LineFile f(g_config_dir + "readersn.txt", 256);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        if (t.size() < 2) break;
        if (g_reader_serial_count >= kMaxSerials) {
            console_print(0, "** readersn.txt: more than %d rows, the rest refused\n", kMaxSerials);
            break;
        }
        ReaderSerial& r = g_reader_serials[g_reader_serial_count];
        if (!copy_bounded(r.serial, sizeof r.serial, t[0])) {
            console_print(0, "** readersn.txt: serial number longer than %d characters, row refused\n",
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
                console_print(0, "** readersn.txt: reader type of %s longer than %d characters, row refused\n",
                              r.serial, static_cast<int>(kIdTextMax));
                continue;
            }
            r.has_type = true;
        }
        r.seid = seid_add_or_find(t[1]);
        ++g_reader_serial_count;
    }
}

void read_card_serials() {
    LineFile f(g_config_dir + "cardsn.txt", 128);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t)) continue;
        if (t.size() < 2) break;
        if (g_card_serial_count >= kMaxSerials) {
            console_print(0, "** cardsn.txt: more than %d rows, the rest refused\n", kMaxSerials);
            break;
        }
        CardSerial& c = g_card_serials[g_card_serial_count];
        if (!copy_bounded(c.serial, sizeof c.serial, t[0])) continue;
        c.seid = seid_add_or_find(t[1]);
        ++g_card_serial_count;
    }
}

}  // namespace

void read_identifier_files() {
    g_user_count = g_user_seid_used = 0;
    g_atr_name_count = g_type_count = g_reader_serial_count = g_card_serial_count = 0;
    read_users();
    read_atr_names();
    read_types();
    read_reader_serials();
    read_card_serials();
    read_policy_files();
}

int user_count() { return g_user_count; }

const User* user_get(int uid) { return uid >= 0 && uid < g_user_count ? &g_users[uid] : nullptr; }

int user_seid(int uid, int k) {
    const User* u = user_get(uid);
    if (!u || k < 0 || k >= u->seid_count) return -1;
    return g_user_seids[u->first + k];
}

int user_find_by_cn(const std::string& name) {
    for (int i = 0; i < g_user_count; ++i)
        if (name == g_users[i].name) return i;
    return -1;
}

int atr_name_count() { return g_atr_name_count; }

int reader_type_find(const std::string& type) {
    for (int i = 0; i < g_type_count; ++i)
        if (type == g_types[i]) return i;
    return -1;
}

int reader_serial_find(const std::string& serial, const std::string& type) {
    for (int i = 0; i < g_reader_serial_count; ++i) {
        const ReaderSerial& r = g_reader_serials[i];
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
    return row >= 0 && row < g_reader_serial_count ? g_reader_serials[row].seid : -1;
}

int card_serial_seid(int row) { return row >= 0 && row < g_card_serial_count ? g_card_serials[row].seid : -1; }

}  // namespace brix
