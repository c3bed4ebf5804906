// One consistent-enough picture of the bank for the status listener: copied from the
// slot table, the session registry and the relay's counters in a few microseconds, so
// that formatting and writing to a client happen with no lock held.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/session_limits.h"
#include "core/session_log.h"
#include "core/session_registry.h"
#include "core/tls_dates.h"

namespace brix {

struct ServerState;

struct SlotView {
    int slot_number = 0;
    int reader = 0;
    std::string reader_name;
    std::vector<std::string> seids;  // SEIDs bound to the slot, in table order
    std::string sen, aid, atr_hex;
    bool powered = false;
    int owner = -1;          // sid, -1 when free
    std::string owner_user;  // the owner's user name when it is a listed PLIX session
    int kstate = 0;
    uint64_t apdus = 0, apdu_errors = 0, firewall_refusals = 0, power_ons = 0, power_on_failures = 0;
    bool power_on_failed = false;  // the last power-on failed
    int64_t power_on_time = 0;
};

// The process as an operator's exporter sees it.
struct ProcessView {
    int64_t open_fds = -1, max_fds = -1, resident_bytes = -1;
    double cpu_seconds = -1;
};

// The slots at a glance, for the line at the top of the page.
struct SlotSummary {
    int powered = 0, owned = 0, failing = 0;
};

struct BankSnapshot {
    int64_t start_time = 0;  // wall-clock seconds when the process started
    int64_t now = 0;
    std::vector<SlotView> slots;
    std::vector<OpenSession> sessions;
    size_t sessions_left_out = 0;
    ServiceCounts services[kServiceCount];
    uint64_t refused[kSessionRefusalKinds] = {};    // by core/session_limits.h's reason
    uint64_t logs_lost[kSessionLogLossKinds] = {};  // by core/session_log.h's reason
    int relay_inuse = 0;
    int relay_balance = 0;
    int nb_session_max = 0;
    std::vector<PkiDate> tls_dates;  // of the files in use
    ProcessView process;
    ReloadOutcome reload;
    uint64_t console_lines_dropped = 0;
};

// The software version every status output names.
extern const char* const kStatusVersion;

BankSnapshot bank_snapshot(ServerState& server);

SlotSummary slot_summary(const BankSnapshot& bank);

// The slot numbers that the session owns, in slot order.
std::vector<int> session_slots(const BankSnapshot& bank, int sid);

}  // namespace brix
