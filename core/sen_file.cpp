#include "core/sen_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/hex.h"
#include "common/peer_text.h"
#include "core/atr.h"
#include "core/config_report.h"
#include "core/console.h"
#include "core/idfiles.h"
#include "core/settings.h"
#include "core/slots.h"
#include "core/text.h"

namespace brix {

namespace {

constexpr size_t kAidFileMax = 32;

void set_sen(Slot& s, const char* sen, size_t len) {
    if (len > kSenMax) len = kSenMax;
    std::memcpy(s.sen, sen, len);
    s.sen[len] = '\0';
    s.sen_len = static_cast<int32_t>(len);
}

void clear_sen(Slot& s) {
    set_sen(s, "", 0);
    s.aid[0] = '\0';
}

void set_aid(Slot& s, const char* aid) { copy_bounded(s.aid, sizeof s.aid, aid); }

std::string sen_file_name(int seid) { return g_config_dir + "sen_" + seid_text(seid) + ".txt"; }

// A PLIX user's SEN command chose the SEN and the AID.
void print_file_line(const std::string& file, int seid, const Slot& s, const char* sen, const char* aid) {
    if (aid)
        console_print(0, "File= %s SEID= %s, for reader# %03d, SEN= %s AID= %s\n", file.c_str(), seid_text(seid),
                      s.slot_number, escape_controls(sen).c_str(), escape_controls(aid).c_str());
    else
        console_print(0, "File= %s SEID= %s, for reader# %03d, SEN= %s\n", file.c_str(), seid_text(seid), s.slot_number,
                      escape_controls(sen).c_str());
}

void read_sen_file(Slot& s, int seid) {
    std::string file = sen_file_name(seid);
    LineFile f(file, 1024);
    std::string line;
    while (f.next(&line)) {
        auto t = split_tokens(line);
        if (is_comment(t) || t[0].size() > kSenMax) continue;
        set_sen(s, t[0].data(), t[0].size());
        s.aid[0] = '\0';
        if (t.size() > 1 && t[1].size() > kAidFileMax) continue;
        if (t.size() > 1 && !sen_aid_text_valid(t[1].c_str())) {
            // The relay would select what a cut AID names, not what was written.
            config_error(file, f.line_number(), "AID of the SEN is not hexadecimal byte pairs: the slot keeps no AID");
            continue;
        }
        if (t.size() > 1) set_aid(s, t[1].c_str());
        const char* logged = t[0].c_str();
        if (t[0] == "null") {
            clear_sen(s);
            logged = "SEN_DISABLE";
        }
        print_file_line(file, seid, s, logged, t.size() > 1 ? t[1].c_str() : nullptr);
    }
}

int write_sen_files(Slot& s, int reader, const char* sen, const char* aid) {
    for (int seid = 0; seid < seid_count(); ++seid) {
        if (seid_reader(seid) != reader) continue;
        std::string file = sen_file_name(seid);
        UniqueFile f(std::fopen(file.c_str(), "w"));
        if (!f) return -1;
        if (!sen) continue;  // emptied
        if (aid)
            std::fprintf(f.get(), "%s %s\n", sen, aid);
        else
            std::fprintf(f.get(), "%s\n", sen);
        s.aid[0] = '\0';
        set_sen(s, sen, std::strlen(sen));
        if (aid) set_aid(s, aid);
        const char* logged = sen;
        if (std::strcmp(sen, "null") == 0) {
            clear_sen(s);
            logged = "SEN_DISABLE";
        }
        print_file_line(file, seid, s, logged, aid);
    }
    return 0;
}

}  // namespace

bool sen_aid_text_valid(const char* aid) {
    uint8_t bytes[kAidFileMax / 2];
    size_t n = 0;
    return !*aid || (hex_decode(aid, bytes, sizeof bytes, &n) && n > 0);
}

std::string sen_select_text(const char* aid) {
    const size_t chars = std::strlen(aid);
    if (chars == 0) return std::string();
    char head[16];
    std::snprintf(head, sizeof head, "00A40400%02X", static_cast<unsigned>((chars / 2) & 0xFF));
    return head + std::string(aid);
}

int sen_file_step(int reader, const char* sen, const char* aid, bool write) {
    Slot* sp = g_slots.get(reader);
    if (!sp) return -1;
    Slot& s = *sp;

    clear_sen(s);
    if (is_grid_reader(reader)) {
        const GridSlotConfig& g = g_settings.grid[reader];
        if (g.atr_len >= 2) set_sen(s, reinterpret_cast<const char*>(g.atr + 2), static_cast<size_t>(g.atr_len - 2));
        set_aid(s, g_settings.gridaid.c_str());
    }
    const uint8_t* hist = nullptr;
    size_t k = atr_historical(s.atr, static_cast<size_t>(s.atr_len), &hist);
    if (k > 0 && !(k == 4 && std::memcmp(hist, "null", 4) == 0)) set_sen(s, reinterpret_cast<const char*>(hist), k);

    if (write && sen) {
        if (std::strlen(sen) > kSenMax || (aid && (std::strlen(aid) > kAidFileMax || !sen_aid_text_valid(aid))))
            return -1;
        return write_sen_files(s, reader, sen, aid);
    }
    if (write) return write_sen_files(s, reader, nullptr, nullptr);
    for (int seid = 0; seid < seid_count(); ++seid)
        if (seid_reader(seid) == reader) read_sen_file(s, seid);
    return 0;
}

void identification_bindings(int reader, const uint8_t* hist, size_t hist_len) {
    Slot* sp = g_slots.get(reader);
    if (!sp) return;
    Slot& s = *sp;
    std::string hist_text(reinterpret_cast<const char*>(hist ? hist : reinterpret_cast<const uint8_t*>("")), hist_len);
    if (g_settings.use_sen_as_cardsn && hist_len > 0 && hist_text != "null") {
        int row = card_serial_find(hist_text);
        int seid = card_serial_seid(row);
        if (row >= 0 && seid >= 0 && seid <= 999) {
            seid_bind(seid_text(seid), reader);
            console_print(0, "SEID= %s, for reader# %03d, CardSN= %s\n", seid_text(seid), s.slot_number,
                          escape_controls(hist_text).c_str());
        }
    }
    if (s.type[0] != '\0' && reader_type_find(s.type) >= 0) {
        int row = reader_serial_find(s.serial, s.type);
        int seid = reader_serial_seid(row);
        if (row >= 0 && seid >= 0 && seid <= 999) {
            seid_bind(seid_text(seid), reader);
            console_print(0, "SEID= %s, for reader# %03d, ReaderSN= %s\n", seid_text(seid), s.slot_number,
                          escape_controls(s.serial).c_str());
        }
    }
}

}  // namespace brix
