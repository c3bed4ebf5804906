/*
 * Both reports pass over the entities once and first drop those whose name lacks "(COM". That
 * filter lets the text extraction assume the mark is present. Output follows the order of the
 * entities, and nothing is kept between calls.
 */
#include "tools/serialprobe/probe.h"

#include <cstring>
#include <string>

namespace serialprobe {

namespace {

constexpr const char* kComMark = "(COM";

bool is_port(const PnpEntity& e) {
    return e.has_name && e.name.find(kComMark) != std::string::npos;
}

// From "(COM" on, the first piece between parentheses: COM5 in "... (COM5)".
std::string port_text(const std::string& name) {
    // The + 1 steps past the opening parenthesis: in "USB Serial (COM5)" the mark is at 11, so
    // from is 12, to is 16 and COM5 is returned.
    size_t from = name.find(kComMark) + 1;
    size_t to = name.find_first_of("()", from);
    return name.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

bool has_word(const std::string& text, const char* word) {
    size_t at = 0;
    // Pieces are compared whole, so the word COM5 does not match the piece "(COM5)".
    while (at <= text.size()) {
        size_t blank = text.find(' ', at);
        if (blank == std::string::npos) blank = text.size();
        if (text.compare(at, blank - at, word) == 0) return true;
        at = blank + 1;
    }
    return false;
}

}  // namespace

void list_ports(const std::vector<PnpEntity>& entities, FILE* out) {
    int count = 0;
    for (const PnpEntity& e : entities) {
        if (!is_port(e)) continue;
        ++count;
        std::fprintf(out, "name= '%s'.\n", e.name.c_str());
        std::string com = port_text(e.name);
        std::fprintf(out, "com= %s\nmanufacturer= '%s'\npid= %s\n\n", com.c_str(),
                     e.has_manufacturer ? e.manufacturer.c_str() : "", e.pnp_device_id.c_str());
    }
    std::fprintf(out, "Found %d port%s\n", count, count == 1 ? "" : "s");
}

int search_ports(const std::vector<PnpEntity>& entities, const char* word, FILE* out) {
    int matches = 0;
    for (const PnpEntity& e : entities) {
        if (!is_port(e)) continue;
        // "COM" is three letters: the rest is the number.
        std::string number = port_text(e.name).substr(3);
        if (has_word(e.name, word) || (e.has_manufacturer && has_word(e.manufacturer, word))) {
            std::fprintf(out, "%s", number.c_str());
            ++matches;
        }
    }
    // A single match on COM2 prints the same text; the return value of 0 tells the two apart.
    if (matches == 0) std::fprintf(out, "%d", 2);
    return matches;
}

}  // namespace serialprobe
