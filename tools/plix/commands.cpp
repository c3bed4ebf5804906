/*
 * Holds the fixed table of PLIX commands and judges typed lines by it: whether a word is a
 * command, whether it is one in the wrong case, and whether APPEND can follow a line. The exact
 * lookup in find_command is what the other two checks build on. The table is constant, so pointers
 * to its entries stay valid for the whole run.
 */
#include "tools/plix/commands.h"

#include <cctype>

#include "tools/plix/reply.h"

namespace plix {

namespace {

const CommandInfo kCommands[] = {
    {"POWERON", "POWERON seid", 2},
    {"SHUTDOWN", "SHUTDOWN seid", 2},
    // A third word other than WARM asks for a cold reset, as no third word does.
    {"RESET", "RESET seid [WARM]", 2},
    {"APDU", "APDU seid hex [CONTINUE=sw] [MORE=sw1] [FETCH=cla-ins-p1-p2]", 3},
    {"SEN", "SEN seid [sen [aid]]", 4},
    {"GET-SEN", "GET-SEN seid", 2},
    {"ATR", "ATR seid", 2},
    {"LIST", "LIST", 1},
    {"ECHO", "ECHO word", 2},
    {"GET-VERSION", "GET-VERSION", 1},
    {"SET-VERSION", "SET-VERSION version", 2},
    {"XEND", "XEND (ends the session)", 1},
    {"QUIT", "QUIT (ends the session)", 1},
    {nullptr, nullptr, 0},
};

std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

const CommandInfo* command_table() {
    return kCommands;
}

const CommandInfo* find_command(const std::string& name) {
    // The entry with the null name stops the scan, so it has to stay last in kCommands.
    for (const CommandInfo* c = kCommands; c->name; ++c) {
        if (name == c->name) return c;
    }
    return nullptr;
}

std::string case_error(const std::string& word) {
    if (word == "BEGIN" || word == "END" || find_command(word)) return "";
    // poweron becomes POWERON, which the table has, so a message follows; hello becomes HELLO,
    // which it lacks, so the result is "".
    const std::string up = upper(word);
    if (up == word || (up != "BEGIN" && up != "END" && !find_command(up))) return "";
    return "begins with \"" + printable(word) + "\": commands are upper case (" + up +
           "); the server does not know the word and would end the session";
}

std::string with_append(const std::string& line) {
    Words w = split_words(line);
    if (w.count > 1 && w.last == "APPEND") return line;
    const CommandInfo* c = find_command(w.first);
    // GET-SEN 0 has 2 words of 2 and gets APPEND. SEN 0 1234 has 3 of 4, so the line stays as it
    // is.
    if (!c || w.count < c->words) return line;
    return line + " APPEND";
}

}  // namespace plix
