/*
 * Copies the server's live state into a BankSnapshot that can be read without locks. bank_snapshot
 * takes the sessions and totals first, then has copy_slot fill each usable slot, and finally ties
 * SEIDs and user names to the slots. The parts are read one after another, not at one instant, so
 * they may disagree slightly. slot_summary and session_slots work only on a finished snapshot.
 */
#include "status/snapshot.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/hex.h"
#include "core/console.h"
#include "core/reader.h"
#include "core/server_state.h"
#include "relay/se_exchange.h"

namespace brix {

const char* const kStatusVersion = BRIX_STATUS_VERSION;

namespace {

// Set during static initialisation, so a later change of the system clock does not move it.
const int64_t g_start_time = static_cast<int64_t>(std::time(nullptr));

// What a slot showed the last time its lock was free. A slot in the middle of an
// exchange is not waited for: its ATR, SEN and AID come from here, and it counts as
// powered while it has an owner.
struct Remembered {
    bool known = false;
    std::string sen, aid, atr_hex;
};
// Guards the whole array. copy_slot takes it before the slot's lock, which it only tries.
std::mutex g_remembered_lock;
// Indexed by reader, not by slot number.
Remembered g_remembered[kMaxReaders];

// Clamps the length to 0..kAtrRoom, so -1 gives an empty string and an oversized length cannot
// read past kAtrRoom bytes.
std::string hex_of(const uint8_t* data, int len) {
    const int n = len < 0 ? 0 : len < kAtrRoom ? len : kAtrRoom;
    return brix::bytes_to_hex(data, static_cast<size_t>(n));
}

void copy_slot(ServerState& server, int reader, SlotView* v) {
    const Slot& s = server.slot_table.at(reader);
    v->reader = reader;
    v->slot_number = s.slot_number;
    v->reader_name = server.slot_table.reader_name(reader);
    v->kstate = kstate_get(server, reader);
    // Relaxed loads are enough: each counter stands alone and orders no other data.
    v->apdus = s.counters.apdus.load(std::memory_order_relaxed);
    v->apdu_errors = s.counters.apdu_errors.load(std::memory_order_relaxed);
    v->firewall_refusals = s.counters.firewall_refusals.load(std::memory_order_relaxed);
    v->power_ons = s.counters.power_ons.load(std::memory_order_relaxed);
    v->power_on_failures = s.counters.power_on_failures.load(std::memory_order_relaxed);
    v->power_on_failed = s.counters.power_on_failed.load(std::memory_order_relaxed);
    v->power_on_time = s.counters.power_on_time.load(std::memory_order_relaxed);

    std::lock_guard<std::mutex> guard(g_remembered_lock);
    Remembered& r = g_remembered[reader];
    const bool seen = slot_try_with_lock(server, reader, [&](const Slot& locked) {
        v->owner = locked.owner;
        v->powered = locked.powered != 0;
        r.known = true;
        // A negative sen_len becomes a huge size_t, so this one comparison rejects both negative
        // and oversized lengths and leaves the SEN empty.
        r.sen.assign(locked.sen,
                     static_cast<size_t>(locked.sen_len) <= kSenMax ? static_cast<size_t>(locked.sen_len) : 0);
        r.aid.assign(locked.aid, strnlen(locked.aid, kAidTextMax));
        r.atr_hex = hex_of(locked.atr, locked.atr_len);
    });
    if (!seen) {
        v->owner = slot_owner_glance(s);
        v->powered = v->owner != -1;
    }
    // Still under g_remembered_lock, so another snapshot cannot change the strings during the
    // copy. They are empty if the slot was busy at every try so far.
    v->sen = r.sen;
    v->aid = r.aid;
    v->atr_hex = r.atr_hex;
}

// A figure whose source cannot be read keeps the default from ProcessView.
ProcessView process_view() {
    ProcessView p;
    if (DIR* d = opendir("/proc/self/fd")) {
        int64_t n = 0;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        p.open_fds = n - 1;  // the directory's own descriptor
    }
    struct rlimit rl;
    // An unlimited setting is skipped, as RLIM_INFINITY is no real count.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        p.max_fds = static_cast<int64_t>(rl.rlim_cur);
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        long long size = 0, resident = 0;
        // statm counts pages: 2500 resident pages of 4096 bytes give 10240000.
        if (std::fscanf(f, "%lld %lld", &size, &resident) == 2) p.resident_bytes = resident * sysconf(_SC_PAGESIZE);
        std::fclose(f);
    }
    struct rusage ru;
    // The microsecond sum may pass one second: 3 s + 700000 us user and 1 s + 600000 us system
    // give 4 + 1.3 = 5.3.
    if (getrusage(RUSAGE_SELF, &ru) == 0)
        p.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return p;
}

}  // namespace

BankSnapshot bank_snapshot(ServerState& server) {
    BankSnapshot b;
    b.start_time = g_start_time;
    b.now = static_cast<int64_t>(std::time(nullptr));
    b.sessions = server.registry.snapshot(kListedSessionsMax, &b.sessions_left_out);
    for (int k = 0; k < kServiceCount; ++k) b.services[k] = server.registry.counts(static_cast<Service>(k));
    for (int r = 0; r < kSessionRefusalKinds; ++r)
        b.refused[r] = server.sessions.refusals(static_cast<SessionRefusal>(r));
    for (int r = 0; r < kSessionLogLossKinds; ++r) b.logs_lost[r] = server.logs.lost(static_cast<SessionLogLoss>(r));
    b.relay_inuse = server.relay_counts.inuse.load();
    b.relay_balance = server.relay_counts.balance.load();
    b.nb_session_max = server.settings.nb_session_max;
    b.tls_dates = pki_dates_published();
    b.process = process_view();
    b.reload = config_reload_outcome();
    b.console_lines_dropped = console_lines_dropped();

    const int count = server.slot_table.usable_count();
    b.slots.resize(static_cast<size_t>(count));
    // Maps a reader to its place in b.slots: usable readers 0, 2 and 5 get 0, 1 and 2, and the
    // others stay -1.
    int position_of[kMaxReaders];
    for (int& p : position_of) p = -1;
    for (int i = 0; i < count; ++i) {
        const int reader = server.slot_table.usable(i);
        copy_slot(server, reader, &b.slots[static_cast<size_t>(i)]);
        if (reader >= 0 && reader < kMaxReaders) position_of[reader] = i;
    }
    for (int k = 0; k < server.seids.count(); ++k) {
        const int reader = server.seids.reader(k);
        // A SEID whose reader is not usable is left out; several may share a slot.
        if (reader >= 0 && reader < kMaxReaders && position_of[reader] >= 0)
            b.slots[static_cast<size_t>(position_of[reader])].seids.push_back(server.seids.text(k));
    }
    // The sessions come in sid order.
    for (SlotView& v : b.slots) {
        // lower_bound finds the first sid not below the owner, hence the equality test: owner 7
        // among sids 3 and 9 lands on 9, and owner_user stays unset.
        auto it = std::lower_bound(b.sessions.begin(), b.sessions.end(), v.owner,
                                   [](const OpenSession& s, int sid) { return s.sid < sid; });
        if (v.owner >= 0 && it != b.sessions.end() && it->sid == v.owner) v.owner_user = it->user;
    }
    return b;
}

SlotSummary slot_summary(const BankSnapshot& bank) {
    SlotSummary sum;
    for (const SlotView& v : bank.slots) {
        sum.powered += v.powered ? 1 : 0;
        sum.owned += v.owner >= 0 ? 1 : 0;
        sum.failing += v.power_on_failed ? 1 : 0;
    }
    return sum;
}

// Returns slot numbers, not reader indexes, and an empty list if the session owns none. Pass a
// real sid: -1 would match the slots without an owner.
std::vector<int> session_slots(const BankSnapshot& bank, int sid) {
    std::vector<int> out;
    for (const SlotView& v : bank.slots) {
        if (v.owner == sid) out.push_back(v.slot_number);
    }
    return out;
}

}  // namespace brix
