#include <cinttypes>
#include <cstdio>

#include "status/outputs.h"
#include "status/text_escape.h"

namespace brix {

namespace {

// The longest value, -9223372036854775808, takes 20 characters and a terminator, so 32 are enough.
std::string num(int64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, v);
    return text;
}

// Kept apart from num, which would show a counter above 9223372036854775807 as negative.
std::string unum(uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, v);
    return text;
}

std::string slot_json(const SlotView& v) {
    std::string seids = "[";
    for (size_t i = 0; i < v.seids.size(); ++i) seids += (i ? "," : "") + json_quoted(v.seids[i]);
    seids += "]";
    // A free slot has a null owner but still an empty string as owner_user; sid 0 counts as an
    // owner and is printed as 0.
    return "{\"slot\":" + num(v.slot_number) + ",\"reader\":" + json_quoted(v.reader_name) + ",\"seids\":" + seids +
           ",\"sen\":" + json_quoted(v.sen) + ",\"aid\":" + json_quoted(v.aid) + ",\"atr\":" + json_quoted(v.atr_hex) +
           ",\"powered\":" + (v.powered ? "true" : "false") +
           ",\"owner\":" + (v.owner >= 0 ? num(v.owner) : std::string("null")) +
           ",\"owner_user\":" + json_quoted(v.owner_user) + ",\"kstate\":" + num(v.kstate) +
           ",\"apdus\":" + unum(v.apdus) + ",\"apdu_errors\":" + unum(v.apdu_errors) +
           ",\"firewall_refusals\":" + unum(v.firewall_refusals) + ",\"power_ons\":" + unum(v.power_ons) +
           ",\"power_on_failures\":" + unum(v.power_on_failures) +
           ",\"failing\":" + (v.power_on_failed ? "true" : "false") + ",\"last_power_on\":" + num(v.power_on_time) +
           "}";
}

std::string session_json(const BankSnapshot& bank, const OpenSession& s) {
    std::string slots = "[";
    const std::vector<int> owned = session_slots(bank, s.sid);
    for (size_t i = 0; i < owned.size(); ++i) slots += (i ? "," : "") + num(owned[i]);
    slots += "]";
    // The snapshot reads its clock before it copies the sessions, so last_active can be the later
    // of the two. With now at 1000, 970 gives 30 and 1001 gives 0 instead of -1.
    const int64_t idle = bank.now > s.last_active ? bank.now - s.last_active : 0;
    return "{\"sid\":" + num(s.sid) + ",\"service\":" + json_quoted(service_name(s.service)) +
           ",\"user\":" + json_quoted(s.user) + ",\"client\":" + json_quoted(s.client) +
           ",\"start_time\":" + num(s.start_time) + ",\"slots\":" + slots + ",\"idle_seconds\":" + num(idle) + "}";
}

std::string service_json(const ServiceCounts& c) {
    std::string failures = "{";
    // Kinds with a zero count are written too, so the set of keys stays the same.
    for (int r = 0; r < kHandshakeFailureKinds; ++r)
        failures += std::string(r ? "," : "") + "\"" + handshake_failure_name(static_cast<HandshakeFailure>(r)) +
                    "\":" + unum(c.handshake_failures[r]);
    failures += "}";
    return "{\"open\":" + num(c.open) + ",\"total\":" + unum(c.total) + ",\"handshake_failures\":" + failures + "}";
}

}  // namespace

std::string status_json(const BankSnapshot& bank) {
    std::string out = "{\"version\":" + json_quoted(kStatusVersion) + ",\"start_time\":" + num(bank.start_time) +
                      ",\"now\":" + num(bank.now) + ",\"slots\":[";
    for (size_t i = 0; i < bank.slots.size(); ++i) out += (i ? "," : "") + slot_json(bank.slots[i]);
    out += "],\"sessions\":[";
    for (size_t i = 0; i < bank.sessions.size(); ++i) out += (i ? "," : "") + session_json(bank, bank.sessions[i]);
    const SlotSummary sum = slot_summary(bank);
    out += "],\"summary\":{\"powered\":" + num(sum.powered) + ",\"owned\":" + num(sum.owned) +
           ",\"failing\":" + num(sum.failing) + "}";
    out += ",\"sessions_not_listed\":" + unum(bank.sessions_left_out) + ",\"services\":{";
    for (int k = 0; k < kServiceCount; ++k)
        out += std::string(k ? "," : "") + "\"" + service_name(static_cast<Service>(k)) +
               "\":" + service_json(bank.services[k]);
    out += "},\"sessions_refused\":{";
    for (int r = 0; r < kSessionRefusalKinds; ++r)
        out += std::string(r ? "," : "") + "\"" + session_refusal_name(static_cast<SessionRefusal>(r)) +
               "\":" + unum(bank.refused[r]);
    out += "},\"session_logs_lost\":{";
    for (int r = 0; r < kSessionLogLossKinds; ++r)
        out += std::string(r ? "," : "") + "\"" + session_log_loss_name(static_cast<SessionLogLoss>(r)) +
               "\":" + unum(bank.logs_lost[r]);
    out += "},\"relay\":{\"inuse\":" + num(bank.relay_inuse) + ",\"balance\":" + num(bank.relay_balance) +
           ",\"nb_session_max\":" + num(bank.nb_session_max) + "}}\n";
    return out;
}

}  // namespace brix
