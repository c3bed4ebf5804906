#include "core/sen_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/hex.h"
#include "common/peer_text.h"
#include "core/atr.h"
#include "core/config_report.h"
#include "core/console.h"
#include "core/server_state.h"
#include "core/text.h"

namespace brix {

namespace {

// In characters: 32 hexadecimal digits are 16 bytes, which sizes the decode buffer in
// sen_aid_text_valid.
constexpr size_t kAidFileMax = 32;

// Takes a length because ATR bytes come without a terminator; s.sen needs room for kSenMax bytes
// and the zero.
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

void set_aid(Slot& s, const char* aid) {
    copy_bounded(s.aid, sizeof s.aid, aid);
}

std::string sen_file_name(ServerState& st, int seid) {
    return st.config_dir + "sen_" + st.seids.text(seid) + ".txt";
}

// A PLIX user's SEN command chose the SEN and the AID.
void print_file_line(ServerState& st, const std::string& file, int seid, const Slot& s, const char* sen,
                     const char* aid) {
    if (aid)
        console_print(0, "File= %s SEID= %s, for reader# %03d, SEN= %s AID= %s\n", file.c_str(), st.seids.text(seid),
                      s.slot_number, escape_controls(sen).c_str(), escape_controls(aid).c_str());
    else
        console_print(0, "File= %s SEID= %s, for reader# %03d, SEN= %s\n", file.c_str(), st.seids.text(seid),
                      s.slot_number, escape_controls(sen).c_str());
}

void read_sen_file(ServerState& st, Slot& s, int seid) {
    std::string file = sen_file_name(st, seid);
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
        print_file_line(st, file, seid, s, logged, t.size() > 1 ? t[1].c_str() : nullptr);
    }
}

// The file beside a SEN file that takes its new content before it replaces it.
std::string temporary_name(const std::string& file) {
    return file + ".tmp";
}

// Writes text into the temporary file of file and onto the disk; false with errno set,
// and no temporary file left, on any failure.
bool write_temporary(const std::string& file, const std::string& text) {
    const std::string tmp = temporary_name(file);
    // Not a link: the configuration folder's owner names what is written.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    // A write may take only part: if 12 of 20 bytes go out, the next pass sends the 8 from offset
    // 12. Empty text skips the loop and leaves an empty file, which is how a SEN file is emptied.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the caller renames, or a power loss could leave the
    // final name on an incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close and unlink may overwrite errno, which the caller prints as the reason.
    const int saved = errno;
    // close stands first so that the descriptor is released even when ok is already false.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = saved;
    }
    return ok;
}

// Makes the renames in the configuration folder last across a power loss.
bool sync_config_dir(ServerState& st) {
    const std::string dir = st.config_dir.empty() ? std::string(".") : st.config_dir;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Every SEN file of the slot gets its new content in a temporary file first, and only
// when all of them are on the disk do they replace the old ones: a full disk or an
// unwritable folder leaves the old files, and the old SEN, as they were.
int write_sen_files(ServerState& st, Slot& s, int reader, const char* sen, const char* aid) {
    std::string text;
    if (sen) text = std::string(sen) + (aid ? std::string(" ") + aid : std::string()) + "\n";
    int seids[kMaxSeids];
    int count = 0;
    for (int seid = 0; seid < st.seids.count() && count < kMaxSeids; ++seid) {
        if (st.seids.reader(seid) != reader) continue;
        const std::string file = sen_file_name(st, seid);
        if (!write_temporary(file, text)) {
            console_print(0, "** %s: cannot be written (%s), SEN not changed\n", temporary_name(file).c_str(),
                          std::strerror(errno));
            for (int k = 0; k < count; ++k) ::unlink(temporary_name(sen_file_name(st, seids[k])).c_str());
            return -1;
        }
        seids[count++] = seid;
    }
    for (int k = 0; k < count; ++k) {
        const std::string file = sen_file_name(st, seids[k]);
        if (::rename(temporary_name(file).c_str(), file.c_str()) != 0) {
            // The files renamed before this one hold the new SEN already.
            console_print(0, "** %s: cannot be replaced (%s), SEN not changed\n", file.c_str(), std::strerror(errno));
            for (int r = k; r < count; ++r) ::unlink(temporary_name(sen_file_name(st, seids[r])).c_str());
            return -1;
        }
    }
    if (count > 0 && !sync_config_dir(st))
        console_print(0, "** %s: the new SEN files may not survive a power loss (%s)\n", st.config_dir.c_str(),
                      std::strerror(errno));
    for (int k = 0; k < count && sen; ++k) {
        const int seid = seids[k];
        s.aid[0] = '\0';
        set_sen(s, sen, std::strlen(sen));
        if (aid) set_aid(s, aid);
        const char* logged = sen;
        if (std::strcmp(sen, "null") == 0) {
            clear_sen(s);
            logged = "SEN_DISABLE";
        }
        print_file_line(st, sen_file_name(st, seid), seid, s, logged, aid);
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
    const uint8_t lc = static_cast<uint8_t>(chars / 2);
    std::string select = "00A40400";
    hex_append(&select, &lc, 1);
    return select + aid;
}

int sen_file_step(ServerState& st, int reader, const char* sen, const char* aid, bool write) {
    Slot* sp = st.slot_table.get(reader);
    if (!sp) return -1;
    Slot& s = *sp;

    // A write that fails keeps the name the slot had.
    char old_sen[sizeof s.sen];
    char old_aid[sizeof s.aid];
    std::memcpy(old_sen, s.sen, sizeof old_sen);
    std::memcpy(old_aid, s.aid, sizeof old_aid);
    const int32_t old_len = s.sen_len;
    auto failed = [&] {
        std::memcpy(s.sen, old_sen, sizeof s.sen);
        std::memcpy(s.aid, old_aid, sizeof s.aid);
        s.sen_len = old_len;
        return -1;
    };

    clear_sen(s);
    if (st.slot_table.is_grid(reader)) {
        const GridSlotConfig& g = st.settings.grid[reader];
        if (g.atr_len >= 2) set_sen(s, reinterpret_cast<const char*>(g.atr + 2), static_cast<size_t>(g.atr_len - 2));
        set_aid(s, st.settings.gridaid.c_str());
    }
    const uint8_t* hist = nullptr;
    size_t k = atr_historical(s.atr, static_cast<size_t>(s.atr_len), &hist);
    if (k > 0 && !(k == 4 && std::memcmp(hist, "null", 4) == 0)) set_sen(s, reinterpret_cast<const char*>(hist), k);

    if (write && sen) {
        if (std::strlen(sen) > kSenMax || (aid && (std::strlen(aid) > kAidFileMax || !sen_aid_text_valid(aid))))
            return failed();
        return write_sen_files(st, s, reader, sen, aid) == 0 ? 0 : failed();
    }
    if (write) return write_sen_files(st, s, reader, nullptr, nullptr) == 0 ? 0 : failed();
    for (int seid = 0; seid < st.seids.count(); ++seid)
        if (st.seids.reader(seid) == reader) read_sen_file(st, s, seid);
    return 0;
}

void identification_bindings(ServerState& st, int reader, const uint8_t* hist, size_t hist_len) {
    Slot* sp = st.slot_table.get(reader);
    if (!sp) return;
    Slot& s = *sp;
    std::string hist_text(reinterpret_cast<const char*>(hist ? hist : reinterpret_cast<const uint8_t*>("")), hist_len);
    if (st.settings.use_sen_as_cardsn && hist_len > 0 && hist_text != "null") {
        int row = st.ids.card_serial_find(hist_text);
        int seid = st.ids.card_serial_seid(row);
        if (row >= 0 && seid >= 0 && seid <= 999) {
            st.seids.bind(st.seids.text(seid), reader);
            console_print(0, "SEID= %s, for reader# %03d, CardSN= %s\n", st.seids.text(seid), s.slot_number,
                          escape_controls(hist_text).c_str());
        }
    }
    if (s.type[0] != '\0' && st.ids.reader_type_find(s.type) >= 0) {
        int row = st.ids.reader_serial_find(s.serial, s.type);
        int seid = st.ids.reader_serial_seid(row);
        if (row >= 0 && seid >= 0 && seid <= 999) {
            st.seids.bind(st.seids.text(seid), reader);
            console_print(0, "SEID= %s, for reader# %03d, ReaderSN= %s\n", st.seids.text(seid), s.slot_number,
                          escape_controls(s.serial).c_str());
        }
    }
}

}  // namespace brix
