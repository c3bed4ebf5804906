/*
 * Checks words by length and character set, and takes the answer texts of LIST and GET-SEN apart.
 * The functions keep no state, and the three name checks share one character set. split_list
 * passes each word through is_seid before storing it, while parse_get_sen checks only the form and
 * the AID, so its SEN still needs is_map_key.
 */
#include "tools/senmap/names.h"

#include "common/peer_text.h"

namespace senmap {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool all_name_chars(const std::string& s, size_t max) {
    if (s.empty() || s.size() > max) return false;
    for (char c : s) {
        if (!is_name_char(c)) return false;
    }
    return true;
}

// Empty text passes too; parse_get_sen tests for that itself.
bool is_hex_text(const std::string& s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

bool is_map_key(const std::string& sen) {
    return all_name_chars(sen, kSenMax);
}

bool is_backend_name(const std::string& name) {
    return all_name_chars(name, kBackendMax);
}

bool is_map_name(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    // "#12" passes; "#" alone and "#1a" do not.
    if (name[0] == '#') {
        if (name.size() == 1) return false;
        for (size_t i = 1; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') return false;
        }
        return true;
    }
    for (char c : name) {
        if (!is_name_char(c) && c != '/') return false;
    }
    return true;
}

bool is_seid(const std::string& seid) {
    if (seid.empty() || seid.size() > kSeidMax) return false;
    for (char c : seid) {
        // Bytes above 0x7F fail either way: where char is signed they are negative and fall below
        // ' ', elsewhere they lie above '~'.
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

bool split_list(const std::string& text, size_t max, std::vector<std::string>* seids, std::string* bad) {
    seids->clear();
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        size_t end = text.find(' ', i);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(i, end - i);
        i = end;
        // The count is tested before storing: with max 2, "0 1 999" fails at "999", and *seids
        // keeps "0" and "1".
        if (!is_seid(word) || seids->size() == max) {
            *bad = word;
            return false;
        }
        seids->push_back(word);
    }
    return true;
}

bool parse_get_sen(const std::string& text, std::string* sen, std::string* aid) {
    static const char kAid[] = " [AID= ";
    size_t mark = text.find(kAid);
    if (mark == std::string::npos || text.empty() || text.back() != ']') return false;
    size_t aid_begin = mark + sizeof kAid - 1;
    *sen = text.substr(0, mark);
    // For "1234 [AID= A000]" mark is 4, the marker has 7 characters, so the AID begins at 11 and
    // is 16 - 1 - 11 = 4 long. The length cannot wrap below zero: the marker holds no ']', so the
    // closing one lies behind it.
    std::string a = text.substr(aid_begin, text.size() - 1 - aid_begin);
    if (a == "default") {
        aid->clear();
    } else if (!a.empty() && a.size() <= 32 && is_hex_text(a)) {
        *aid = a;
    } else {
        return false;
    }
    return !sen->empty();
}

std::string printable(const std::string& text, size_t max) {
    if (text.size() <= max) return brix::escape_controls(text);
    // The cut counts bytes before escaping, so the result can be longer than max.
    return brix::escape_controls(std::string_view(text).substr(0, max)) + "...";
}

}  // namespace senmap
