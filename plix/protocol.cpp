#include "plix/protocol.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/hex.h"
#include "core/apdu_mask.h"
#include "core/console.h"
#include "core/policy.h"
#include "core/reader.h"
#include "core/sen_file.h"
#include "core/server_state.h"
#include "core/text.h"

namespace brix {

void ReplyText::grow(size_t need) {
    // Doubling from a size that holds the usual reply, so that a script of many lines
    // grows it a few times only.
    size_t capacity = capacity_ < 256 ? 256 : capacity_;
    while (capacity < need) capacity *= 2;
    if (capacity > kMax) capacity = kMax;
    std::unique_ptr<char[]> room(new char[capacity]);
    if (size_ > 0) std::memcpy(room.get(), room_.get(), size_);
    room_ = std::move(room);
    capacity_ = capacity;
}

void ReplyText::release() {
    if (size_ != 0) return;
    room_.reset();
    capacity_ = 0;
}

void ScriptState::reset_after_reply() {
    name.clear();
    reply.clear();
    mark = 0;
    keep = false;
}

std::vector<std::string> plix_tokens(const std::string& line) {
    return split_tokens(line);
}

namespace {

// Blank, CR and LF separate tokens: one table load per byte of every line.
struct Separators {
    bool is[256] = {};
    constexpr Separators() : is() { is[' '] = is['\r'] = is['\n'] = true; }
};
constexpr Separators kSeparators;

bool separates(char c) {
    return kSeparators.is[static_cast<unsigned char>(c)];
}

}  // namespace

void plix_tokens(const char* line, size_t length, size_t limit, std::vector<std::string_view>* out) {
    // Views into the line: nothing of a line is kept past its handling but copies.
    out->clear();
    // The separators that end a line (a line of the session ends with its LF) end no
    // token: behind them, the last byte before stop is a token's, so that the blanks
    // between tokens are skipped without a bound check per byte.
    const char* stop = line + length;
    while (stop != line && separates(stop[-1])) --stop;
    // A separator at stop ends the last token too: then no token needs one.
    const bool fenced = stop != line + length;
    const char* p = line;
    for (size_t count = 0; p != stop && count < limit; ++count) {
        while (separates(*p)) ++p;
        const char* const start = p;
        if (fenced) {
            while (!separates(*p)) ++p;
        } else {
            while (p != stop && !separates(*p)) ++p;
        }
        out->emplace_back(start, static_cast<size_t>(p - start));
    }
}

namespace {

// A whole token compared with a keyword, inline: the keywords of every line.
bool is(std::string_view token, std::string_view word) {
    return token.size() == word.size() && std::memcmp(token.data(), word.data(), word.size()) == 0;
}

std::string format(const char* fmt, va_list ap) {
    char buf[kReplyRoom];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// "END\r\n": every answer line leaves room for it.
constexpr size_t kEndLineSize = 5;
// Longest client token quoted in an error line or in the BEGIN line of an error reply;
// a token may be as long as a whole input line.
constexpr size_t kQuotedMax = 1024;

std::string quoted(std::string_view token) {
    return std::string(token.substr(0, kQuotedMax));
}

// Room that an answer number takes as "%03d" writes it.
constexpr size_t kNumberRoom = 16;

// An answer number as "%03d" writes it, into out (kNumberRoom bytes); returns its length.
size_t write_number(char* out, int n) {
    // Three digits, as nearly every answer number takes.
    if (n >= 0 && n < 1000) {
        out[0] = static_cast<char>('0' + n / 100);
        out[1] = static_cast<char>('0' + n / 10 % 10);
        out[2] = static_cast<char>('0' + n % 10);
        return 3;
    }
    char digits[kNumberRoom];
    size_t k = sizeof digits;
    unsigned u = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    do {
        digits[--k] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t w = 0;
    if (n < 0) out[w++] = '-';
    for (size_t width = w + (sizeof digits - k); width < 3; ++width) out[w++] = '0';
    std::memcpy(out + w, digits + k, sizeof digits - k);
    return w + (sizeof digits - k);
}

// Writes the pieces of a reply line straight into the reply's room, taken once for the
// line's longest form: what would pass it is cut (the callers check the room first, so
// that nothing is).
class LineWriter {
public:
    LineWriter(ReplyText& reply, size_t most) : reply_(reply) {
        size_t got = 0;
        start_ = reply.open(most, &got);
        at_ = start_;
        end_ = start_ + got;
    }
    ~LineWriter() { reply_.commit(static_cast<size_t>(at_ - start_)); }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void put(char c) {
        if (at_ != end_) *at_++ = c;
    }
    // A literal: copied by its known length.
    template <size_t N>
    void put(const char (&text)[N]) {
        if (left() < N - 1) return put(text, N - 1);
        std::memcpy(at_, text, N - 1);
        at_ += N - 1;
    }
    void put(const char* text, size_t len) {
        if (len > left()) len = left();
        std::memcpy(at_, text, len);
        at_ += len;
    }
    // An answer number as "%03d" writes it.
    void put_number(int n) {
        if (left() >= kNumberRoom) {
            at_ += write_number(at_, n);
            return;
        }
        char digits[kNumberRoom];
        put(digits, write_number(digits, n));
    }
    void put(std::string_view text) { put(text.data(), text.size()); }
    // Two upper-case digits per byte, as hex_write writes them.
    void put_hex(const uint8_t* data, size_t len) {
        if (len > left() / 2) len = left() / 2;
        at_ = hex_write(at_, data, len);
    }

private:
    size_t left() const { return static_cast<size_t>(end_ - at_); }

    ReplyText& reply_;
    char* start_;
    char* at_;
    char* end_;
};

// Appends line and its CR LF, keeping keep_free bytes of the room unused. A line too
// long for the room is cut, never its line end: the client reads the reply by lines.
void append_line(ScriptState& st, std::string_view line, size_t keep_free) {
    size_t limit = kReplyRoom - 1 - keep_free;
    size_t used = st.reply.size() + 2;
    // Cannot happen behind the free-room check of every command; a line is dropped
    // rather than the room overrun.
    if (used > limit) return;
    if (line.size() > limit - used) line = line.substr(0, limit - used);
    st.reply.append(line.data(), line.size());
    st.reply.append("\r\n", 2);
}

// A line of the server's own, written with its CR LF: one append when it fits whole (as
// it does behind the room checks), else cut as append_line cuts it.
template <size_t N>
void append_own_line(ScriptState& st, const char (&line)[N], size_t keep_free) {
    constexpr size_t kLength = N - 1;
    static_assert(kLength >= 2, "a line ends with CR LF");
    if (st.reply.size() + kLength <= kReplyRoom - 1 - keep_free) {
        st.reply.append(line, kLength);
        return;
    }
    append_line(st, std::string_view(line, kLength - 2), keep_free);
}

// Appends a success answer line (CR LF added), within the reply's room.
__attribute__((format(printf, 2, 3))) int answer(ScriptState& st, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = format(fmt, ap);
    va_end(ap);
    append_line(st, line, kEndLineSize);
    return kPlixQueued;
}

// Replaces the reply by the BEGIN line, one error line and the END line.
__attribute__((format(printf, 4, 5))) int error_reply(ScriptState& st, int result, const char* begin_name,
                                                      const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = format(fmt, ap);
    va_end(ap);
    // A reply to a line outside any script has a BEGIN line without a name.
    st.reply.assign(begin_name ? "BEGIN " + quoted(begin_name) : std::string("BEGIN"));
    st.reply.append("\r\n", 2);
    append_line(st, line, kEndLineSize);
    st.reply.append("END\r\n", 5);
    return result;
}

#define FAIL(result, ...) error_reply(st, result, st.name.c_str(), __VA_ARGS__)

struct Command {
    ServerState& server;
    const std::vector<std::string_view>& t;
    int n;  // answer number
    const AccessUser& user;
    int sid;
    // The SEID token as answers quote it (cut to what they quote), copied only when an
    // answer quotes it: the tokens are views into the line, with no end of their own.
    const char* seid() const {
        if (t.size() < 2) return "";
        if (seid_cut.empty()) seid_cut = quoted(t[1]);
        return seid_cut.c_str();
    }
    mutable std::string seid_cut;
};

// Reader of the SEID named by the command, or -1.
int resolve(const Command& c, int* seid_index) {
    int idx = -1;
    int reader = c.server.seids.resolve(c.user.tables(), c.t[1], c.user.uid(), &idx);
    if (seid_index) *seid_index = idx;
    return reader;
}

int cmd_poweron(ScriptState& st, const Command& c) {
    if (c.t.size() < 2) return FAIL(kPlixError, "-508 %03d POWERON error, SEID is missing", c.n);
    int reader = resolve(c, nullptr);
    if (reader < 0) return FAIL(kPlixError, "-408 %03d POWERON invalid SEID (%s)", c.n, c.seid());
    switch (slot_power_on(c.server, reader, c.sid)) {
        case PowerOnResult::kPoweredOn:
            return answer(st, "+008 %03d SEID %s has been powered on", c.n, c.seid());
        case PowerOnResult::kAlreadyPowered:
            return answer(st, "+008 %03d warning SEID %s was already powered, POWERON has been ignored", c.n, c.seid());
        case PowerOnResult::kInUse:
            return FAIL(kPlixError, "-708 %03d POWERON error, SEID %s In Use, SHUTDOWN is required ", c.n, c.seid());
        case PowerOnResult::kFailed:
        case PowerOnResult::kNoSuchSlot:
            break;
    }
    return FAIL(kPlixError, "-908 %03d POWERON SEID %s system error", c.n, c.seid());
}

// Whether the user may select the application that the relay opens for the AID text
// (the card's default application when empty) through seid_index, with no filter, by
// the tables published now.
bool sen_opens_a_free_application(ServerState& server, int seid_index, const char* aid, const AccessUser& user) {
    const std::string select = *aid ? sen_select_text(aid) : std::string("00A40400");
    uint8_t apdu[5 + 256];
    size_t len = 0;
    if (!hex_decode(select, apdu, sizeof apdu, &len)) return false;
    int uid = -1;
    const AccessRef tables = user.tables_now(&uid);
    Selection selection;
    return apdu_firewall_check(server, tables, seid_index, apdu, len, uid, &selection) == 0 &&
           selection_unfiltered(selection);
}

int cmd_sen(ScriptState& st, const Command& c) {
    if (c.t.size() < 2) return FAIL(kPlixError, "-510 %03d SEN error, SEID is missing", c.n);
    int seid_index = -1;
    int reader = resolve(c, &seid_index);
    if (reader < 0) return FAIL(kPlixError, "-410 %03d SEN invalid SEID (%s)", c.n, c.seid());
    const std::string sen_token = c.t.size() > 2 ? std::string(c.t[2]) : std::string();
    const std::string aid_token = c.t.size() > 3 ? std::string(c.t[3]) : std::string();
    const char* sen = c.t.size() > 2 ? sen_token.c_str() : nullptr;
    const char* aid = aid_token.c_str();
    const bool disables = sen && std::strcmp(sen, "null") == 0;
    if (!sen_aid_text_valid(aid))
        return FAIL(kPlixError, "-410 %03d SEN error, SEID %s, invalid AID (%s)", c.n, c.seid(), quoted(aid).c_str());
    // The relay serves whoever names the SEN, with no firewall: a name may only open an
    // application that the user may use freely herself. A two-character AID switches
    // the relay off for the slot, and opens nothing.
    if (!disables && std::strlen(aid) != 2 && !sen_opens_a_free_application(c.server, seid_index, aid, c.user))
        return FAIL(kPlixError, "-710 %03d SEN error, SEID %s, AID %s has been firewalled", c.n, c.seid(),
                    *aid ? quoted(aid).c_str() : "default");
    ProbeResult rc = ProbeResult::kNoCard;
    switch (slot_rename(c.server, reader, c.sid, sen, c.t.size() > 3 ? aid : nullptr, &rc)) {
        case RenameResult::kSenTaken:
            return FAIL(kPlixError, "-710 %03d SEN error, SEN %s is carried by another slot", c.n, quoted(sen).c_str());
        case RenameResult::kNotPoweredOff:
            return FAIL(kPlixError, "-910 %03d SEN %s system error ", c.n, c.seid());
        case RenameResult::kProbed:
            break;
    }
    const char* now_sen = c.server.slot_table.sen(reader);
    if (rc != ProbeResult::kIdentified || !now_sen)
        return FAIL(kPlixError, "-910 %03d SEN %s system error", c.n, c.seid());
    const char* now_aid = c.server.slot_table.aid(reader);
    if (!now_aid || !*now_aid) return answer(st, "+010 %03d SEN= %s AID= default", c.n, now_sen);
    return answer(st, "+010 %03d SEN= %s AID= %s", c.n, now_sen, now_aid);
}

int cmd_get_sen(ScriptState& st, const Command& c) {
    if (c.t.size() < 2) return FAIL(kPlixError, "-511 %03d GET-SEN error, SEID is missing", c.n);
    int reader = resolve(c, nullptr);
    if (reader < 0) return FAIL(kPlixError, "-511 %03d GET-SEN invalid SEID (%s)", c.n, c.seid());
    const char* sen = c.server.slot_table.sen(reader);
    if (!sen) return FAIL(kPlixError, "-911 %03d SEID %s has no SEN", c.n, c.seid());
    const char* aid = c.server.slot_table.aid(reader);
    if (!aid || !*aid) return answer(st, "+011 %03d %s [AID= default]", c.n, sen);
    return answer(st, "+011 %03d %s [AID= %s]", c.n, sen, aid);
}

// The answer-to-reset that the slot's card gave at its last power-on or
// identification, so that a client shows the card as a local reader would. The slot is
// neither powered nor claimed for it.
int cmd_atr(ScriptState& st, const Command& c) {
    if (c.t.size() < 2) return FAIL(kPlixError, "-513 %03d ATR error, SEID is missing", c.n);
    int reader = resolve(c, nullptr);
    if (reader < 0) return FAIL(kPlixError, "-413 %03d ATR invalid SEID (%s)", c.n, c.seid());
    uint8_t atr[kAtrRoom];
    size_t len = 0;
    slot_with_lock(c.server, reader, [&](const Slot& slot) {
        if (slot.atr_len > 0 && slot.atr_len <= kAtrRoom) len = static_cast<size_t>(slot.atr_len);
        std::memcpy(atr, slot.atr, len);
    });
    if (len == 0) return FAIL(kPlixError, "-913 %03d SEID %s has no ATR", c.n, c.seid());
    return answer(st, "+013 %03d %s", c.n, bytes_to_hex(atr, len).c_str());
}

int cmd_shutdown(ScriptState& st, const Command& c) {
    if (c.t.size() < 2) return FAIL(kPlixError, "-507 %03d SHUTDOWN error, SEID is missing", c.n);
    int reader = resolve(c, nullptr);
    if (reader < 0) return FAIL(kPlixError, "-407 %03d SHUTDOWN invalid SEID %s", c.n, c.seid());
    if (slot_power_off(c.server, reader, c.sid) != PowerOffResult::kPoweredOff)
        return FAIL(kPlixError, "-907 %03d SHUTDOWN %s system error", c.n, c.seid());
    return answer(st, "+007 %03d SEID %s has been powered off", c.n, c.seid());
}

int cmd_reset(ScriptState& st, const Command& c) {
    if (c.t.size() < 2) return FAIL(kPlixError, "-505 %03d RESET error, SEID is missing", c.n);
    int reader = resolve(c, nullptr);
    if (reader < 0) return FAIL(kPlixError, "-405 %03d RESET invalid SEID (%s)", c.n, c.seid());
    bool warm = c.t.size() > 2 && is(c.t[2], "WARM");
    switch (slot_reset(c.server, reader, warm ? 1 : 0, c.sid)) {
        case ResetResult::kReset:
            return warm ? answer(st, "+005 %03d SEID %s has been resetted (warm)", c.n, c.seid())
                        : answer(st, "+005 %03d SEID %s has been resetted", c.n, c.seid());
        case ResetResult::kInUse:
            return FAIL(kPlixError, "-705 %03d RESET error, SEID %s already In Use, SHUTDOWN is required ", c.n,
                        c.seid());
        case ResetResult::kNotPowered:
            return FAIL(kPlixError, "-705 %03d RESET error, SEID %s is powered off, POWERON is required ", c.n,
                        c.seid());
        case ResetResult::kFailed:
        case ResetResult::kNoSuchSlot:
            break;
    }
    return FAIL(kPlixError, "-905 %03d RESET system error (%s)", c.n, c.seid());
}

int cmd_get_version(ScriptState& st, const Command& c) {
    return answer(st, "+002 %03d 0.3", c.n);
}

int cmd_set_version(ScriptState& st, const Command& c) {
    if (c.t.size() < 2) return FAIL(kPlixError, "-502 %03d SET-VERSION error, version value is missing", c.n);
    if (c.t[1] != "0.3") return FAIL(kPlixError, "-402 %03d SET-VERSION error, %s is not supported", c.n, c.seid());
    return answer(st, "+002 %03d Version %s is running", c.n, c.seid());
}

int cmd_echo(ScriptState& st, const Command& c) {
    if (c.t.size() < 2) return FAIL(kPlixError, "-509 %03d ECHO error, value is missing", c.n);
    // Cut by the reply's room only: an echo is as long as it fits.
    return answer(st, "+009 %03d %s", c.n, std::string(c.t[1]).c_str());
}

int cmd_quit(ScriptState& st, const Command& c) {
    answer(st, "+012 %03d %s", c.n, std::string(c.t[0]).c_str());
    return kPlixQuit;
}

int cmd_list(ScriptState& st, const Command& c) {
    char head[32];
    std::snprintf(head, sizeof head, "+004 %03d ", c.n);
    // Room for the answer and the END line that follows it.
    size_t room = kReplyRoom - 1 - st.reply.size() - std::strlen(head) - 2 - 5;
    std::vector<char> names(kSeidListMax + 2);
    if (c.server.settings.restricted_seid_list) {
        int n = static_cast<int>(names.size());
        if (c.server.seids.list_for_user(c.user.tables(), c.user.uid(), names.data(), &n) < 0) names[0] = '\0';
    } else {
        std::snprintf(names.data(), names.size(), "%s", c.server.seids.list_text());
    }
    // Names that do not fit are left out whole.
    std::string list(names.data());
    if (list.size() > room) {
        size_t cut = list.rfind(' ', room - 1);
        list.resize(cut == std::string::npos ? 0 : cut + 1);
    }
    return answer(st, "%s%s", head, list.c_str());
}

struct ApduOptions {
    bool has_continue = false, has_more = false, has_fetch = false;
    uint8_t sw[2] = {}, more = 0, fetch[4] = {};
};

// Runs the firewall on the fetches of a chained answer (the fetch header is the
// client's choice), and moves the slot's selection record when the card accepts a
// SELECT that the firewall admitted, be it the command or a fetch.
struct ExchangeJudge {
    ServerState* server = nullptr;
    AccessRef tables;
    int seid_index = -1;
    int uid = -1;
    int verdict = 0;
    std::string refused;  // the refused fetch command, for the console line
    Selection selection;  // of the command the card answers next
};

int judge_fetch(void* context, uint8_t* cmd, size_t len) {
    auto* j = static_cast<ExchangeJudge*>(context);
    j->verdict = apdu_firewall_check(*j->server, j->tables, j->seid_index, cmd, len, j->uid, &j->selection);
    if (j->verdict != 0) j->refused = bytes_to_hex(cmd, len);
    return j->verdict;
}

void fetch_answered(void* context, const uint8_t* rsp, size_t len) {
    auto* j = static_cast<ExchangeJudge*>(context);
    firewall_select_answered(*j->server, j->selection, rsp, len);
    // Spent: a fetch is judged anew before the card answers it. The tables go with the
    // judge.
    j->selection.admitted = false;
    j->selection.manage = Selection::Manage::none;
}

// The answer to a command the firewall refused (verdict fw); what names the command
// on the slot's console.
int firewalled(ScriptState& st, const Command& c, const Slot& slot, int fw, const char* what) {
    SlotCounters::bump(slot.counters.firewall_refusals);
    console_print(slot.channel, "%d %s has been firewalled...\n", c.sid, mask_command_hex(what).c_str());
    if (fw == -2) return FAIL(kPlixError, "-706 %03d APDU error, SEID %s, no AID has been selected", c.n, c.seid());
    if (fw == -3) return FAIL(kPlixError, "-706 %03d APDU error, SEID %s, APDU has been firewalled", c.n, c.seid());
    return FAIL(kPlixError, "-706 %03d SELECT error, SEID %s, invalid AID, APDU has been firewalled", c.n, c.seid());
}

enum class Option { kOther, kTaken, kMalformed };

// NAME=VALUE: taken with exactly the digits that give the stated number of bytes. A
// value of any other form under the option's name is malformed, not ignored: the
// exchange would run with another fetch header or status word than the one written.
Option option_value(std::string_view token, const char* name, size_t bytes, uint8_t* out) {
    size_t eq = token.find('=');
    if (eq == std::string::npos || token.compare(0, eq, name) != 0) return Option::kOther;
    uint8_t tmp[4];
    size_t n = 0;
    if (!hex_decode(std::string_view(token).substr(eq + 1), tmp, sizeof tmp, &n) || n != bytes)
        return Option::kMalformed;
    std::memcpy(out, tmp, bytes);
    return Option::kTaken;
}

// The options behind the APDU token; false when one of them is malformed.
bool apdu_options(const std::vector<std::string_view>& t, ApduOptions* o) {
    if (t.size() <= 3) return true;  // the command alone, as nearly every APDU line
    const struct {
        const char* name;
        size_t bytes;
        uint8_t* value;
        bool* given;
    } kOptions[] = {{"CONTINUE", 2, o->sw, &o->has_continue},
                    {"MORE", 1, &o->more, &o->has_more},
                    {"FETCH", 4, o->fetch, &o->has_fetch}};
    for (size_t i = 3; i < t.size(); ++i) {
        for (const auto& opt : kOptions) {
            Option r = option_value(t[i], opt.name, opt.bytes, opt.value);
            if (r == Option::kMalformed) return false;
            if (r == Option::kTaken) {
                *opt.given = true;
                break;
            }
        }
    }
    return true;
}

int cmd_apdu(ScriptState& st, const Command& c) {
    if (c.t.size() < 3) return FAIL(kPlixError, "-506 %03d APDU error, too few parameters", c.n);
    int seid_index = -1;
    int reader = resolve(c, &seid_index);
    if (reader < 0) return FAIL(kPlixError, "-406 %03d APDU invalid SEID", c.n);
    uint8_t apdu[kApduRoom];
    size_t len = 0;
    // A stray character, a lone last digit or a command longer than the buffer is
    // refused as malformed: a command cut to what could be read is another command.
    ApduOptions o;
    if (!hex_decode(c.t[2], apdu, sizeof apdu, &len) || len == 0 || !apdu_options(c.t, &o))
        return FAIL(kPlixError, "-506 %03d APDU: invalid apdu format", c.n);

    uint8_t rsp[kResponseRoom];
    size_t rsp_len = sizeof rsp;
    TransmitResult rc = TransmitResult::kNoSuchSlot;
    // The firewall's answer, given under the slot lock as the exchange's own.
    bool refused = false;
    int refusal = 0;
    slot_with_lock(c.server, reader, [&](Slot& slot) {
        if (slot.owner != c.sid) {
            // A free slot was never powered or was powered off by another session.
            rc = slot.owner == -1 ? TransmitResult::kNotPowered : TransmitResult::kInUse;
        } else if (!slot.powered) {
            rc = TransmitResult::kNotPowered;
        } else {
            // A selection is judged by the tables published now, whatever the session
            // was admitted with.
            ExchangeJudge judge;
            judge.tables = c.user.tables_now(&judge.uid);
            judge.server = &c.server;
            judge.seid_index = seid_index;
            int fw = apdu_firewall_check(c.server, judge.tables, seid_index, apdu, len, judge.uid, &judge.selection);
            if (fw != 0) {
                refused = true;
                refusal = firewalled(st, c, slot, fw, std::string(c.t[2]).c_str());
                return;
            }
            const CommandVetting vetting{judge_fetch, &judge, fetch_answered};
            rc = slot_transmit_unlocked(c.server, reader, apdu, len, rsp, &rsp_len, o.has_more ? &o.more : nullptr,
                                        o.has_fetch ? o.fetch : nullptr, c.sid, &vetting);
            if (rc == TransmitResult::kCommandRefused) {
                refused = true;
                refusal = firewalled(st, c, slot, judge.verdict, judge.refused.c_str());
            }
        }
    });
    if (refused) return refusal;
    if (rc == TransmitResult::kInUse)
        return FAIL(kPlixError, "-706 %03d APDU error, SEID %s already In Use, SHUTDOWN required ", c.n, c.seid());
    if (rc == TransmitResult::kNotPowered)
        return FAIL(kPlixError, "-706 %03d APDU error, SEID %s is powered off, POWERON is required ", c.n, c.seid());
    if (rc == TransmitResult::kResponseOverflow)
        return FAIL(kPlixFatal, "-706 %03d APDU error, SEID %s response overflow ", c.n, c.seid());
    if (rc != TransmitResult::kAnswered || rsp_len < 2) return FAIL(kPlixError, "-806 %03d APDU execution error", c.n);
    if (o.has_continue && (rsp[rsp_len - 2] != o.sw[0] || rsp[rsp_len - 1] != o.sw[1]))
        return FAIL(kPlixError, "-006 %03d APDU wrong status", c.n);
    if (kReplyRoom - st.mark < 2 * rsp_len + 1024) return FAIL(kPlixError, "-706 %03d APDU Memory Error", c.n);
    // "+006 %03d %s" with the response in hexadecimal, written straight into the reply
    // (it fits: the room was checked above): the answer of every APDU.
    LineWriter out(st.reply, 5 + kNumberRoom + 1 + 2 * rsp_len + 2);
    out.put("+006 ");
    out.put_number(c.n);
    out.put(' ');
    out.put_hex(rsp, rsp_len);
    out.put("\r\n");
    return kPlixQueued;
}

using Handler = int (*)(ScriptState&, const Command&);

// APDU first: nearly every line of a script is one.
const struct {
    std::string_view name;
    Handler run;
} kCommands[] = {
    {"APDU", cmd_apdu},
    {"POWERON", cmd_poweron},
    {"SEN", cmd_sen},
    {"GET-SEN", cmd_get_sen},
    {"XEND", cmd_quit},
    {"QUIT", cmd_quit},
    {"SHUTDOWN", cmd_shutdown},
    {"RESET", cmd_reset},
    {"GET-VERSION", cmd_get_version},
    {"SET-VERSION", cmd_set_version},
    {"ECHO", cmd_echo},
    {"LIST", cmd_list},
    {"ATR", cmd_atr},
};

}  // namespace

int plix_begin(ScriptState& st, const std::string_view* name) {
    if (name) {
        if (name->size() > kScriptNameMax)
            return error_reply(st, kPlixFatal, std::string(*name).c_str(), "-302 %03d Script name > 64", 0);
        st.name = *name;
    }
    // The BEGIN line and answer 000 in one append: a name of at most kScriptNameMax
    // characters leaves them room in any reply.
    static_assert(6 + kScriptNameMax + 2 + 19 + kEndLineSize < kReplyRoom, "a script's first lines fit");
    st.reply.clear();
    {
        LineWriter out(st.reply, 6 + kScriptNameMax + 2 + 19);
        out.put("BEGIN ");
        out.put(st.name);
        out.put("\r\n");
        st.mark = 6 + st.name.size() + 2;
        out.put("+001 000 No error\r\n");
    }
    return kPlixQueued;
}

int plix_end(ScriptState& st) {
    append_own_line(st, "END\r\n", 0);
    return kPlixSendReply;
}

int plix_duplicate_begin(ScriptState& st, int number) {
    return FAIL(kPlixFatal, "-301 %03d Duplicate BEGIN", number);
}

int plix_outside_script(ScriptState& st, std::string_view first) {
    return error_reply(st, kPlixFatal, nullptr, "-300 %03d Invalid command line (%s), waiting for BEGIN", 0,
                       quoted(first).c_str());
}

int plix_run_command(ServerState& server, ScriptState& st, const std::vector<std::string_view>& t, int number,
                     const AccessUser& user, int sid) {
    if (t.empty()) return kPlixFatal;
    if (!st.keep) st.reply.cut(st.mark);
    st.mark = st.reply.size();
    st.keep = false;
    if (t.size() >= 2 && is(t.back(), "APPEND")) st.keep = true;
    // APPEND behind the first argument is the flag wherever it stands, never a value:
    // the command sees the line without it.
    size_t flags = 0;
    for (size_t i = 2; i < t.size(); ++i) flags += is(t[i], "APPEND") ? 1 : 0;
    std::vector<std::string_view> without_flags;
    if (flags > 0) {
        st.keep = true;
        without_flags.reserve(t.size() - flags);
        for (size_t i = 0; i < t.size(); ++i)
            if (i < 2 || !is(t[i], "APPEND")) without_flags.push_back(t[i]);
    }
    Command c{server, flags > 0 ? without_flags : t, number, user, sid, {}};
    if (kReplyRoom - st.mark < 1024) return FAIL(kPlixError, "-001 %03d memory error", c.n);
    // The first letter tells most keywords of one length apart before a compare.
    const std::string_view word = t[0];
    for (const auto& cmd : kCommands)
        if (word.size() == cmd.name.size() && word[0] == cmd.name[0] && is(word, cmd.name)) return cmd.run(st, c);
    return FAIL(kPlixFatal, "-900 %03d %s unknown command...", c.n, quoted(t[0]).c_str());
}

}  // namespace brix
