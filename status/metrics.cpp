/*
 * Renders one BankSnapshot as Prometheus text. metrics_text walks the snapshot from top to bottom
 * and feeds an Exposition, which appends lines to a single string and hands it over at the end.
 * The label helpers build the text between the braces, and a table of SlotFamily rows describes
 * the figures that exist once per slot. The figures come from the snapshot, so no server lock is
 * taken here. The order of calls matters: a family's header comes first, then its samples, before
 * the next family starts.
 */
#include <cinttypes>
#include <cstdio>
#include <functional>

#include "status/outputs.h"
#include "status/text_escape.h"

namespace brix {

namespace {

// Nothing here checks the order of calls. The format wants the lines of one metric in a single
// group, so call family once per name and write its samples straight after it.
class Exposition {
public:
    // The help text goes out as it is. A backslash or line feed in it would need escaping first,
    // which the literals passed below avoid.
    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // labels: already escaped, without braces ("" for none).
    void sample(const char* name, const std::string& labels, const char* value) {
        out_ += name;
        // Empty braces are left out: labels slot="3" with value 1 end the line as {slot="3"} 1,
        // while no labels leave just the name, a space and the value. No timestamp is written, so
        // the scraper uses its own time.
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }
    // For counts that cannot be negative: a -1 passed here would convert to 18446744073709551615.
    // The buffer has room for those 20 digits and the terminator.
    void sample(const char* name, const std::string& labels, uint64_t value) {
        char text[32];
        std::snprintf(text, sizeof text, "%" PRIu64, value);
        sample(name, labels, text);
    }
    // Has its own name because an int converts equally well to int64_t and uint64_t, which would
    // make a call to an overloaded sample ambiguous.
    void sample_signed(const char* name, const std::string& labels, int64_t value) {
        char text[32];
        std::snprintf(text, sizeof text, "%" PRId64, value);
        sample(name, labels, text);
    }
    // Moves the text out, so this must be the last call on the object.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// A slot's series carry its number alone; brix_slot_info joins the number to the
// reader and SEN, which would otherwise make every series anew when a SEN changes.
std::string slot_labels(const SlotView& v) {
    return "slot=\"" + std::to_string(v.slot_number) + "\"";
}

// Starts with slot_labels so that the slot label reads the same here as in the other series, which
// the join depends on. The reader name and SEN are escaped because a quote, backslash or line feed
// in them would break the line.
std::string slot_info_labels(const SlotView& v) {
    return slot_labels(v) + ",reader=\"" + label_escaped(v.reader_name) + "\",sen=\"" + label_escaped(v.sen) + "\"";
}

// The service name is not escaped, so it must hold no quote, backslash or line feed. k must be a
// valid Service value.
std::string service_label(int k) {
    return std::string("service=\"") + service_name(static_cast<Service>(k)) + "\"";
}

// One row per metric. Flags, counts and times all come back as int64_t, so one loop can print
// every row through sample_signed.
struct SlotFamily {
    const char* name;
    const char* type;
    const char* help;
    std::function<int64_t(const SlotView&)> value;
};

}  // namespace

std::string metrics_text(const BankSnapshot& bank) {
    Exposition e;
    e.family("brix_build_info", "gauge", "The version of this server; the value is always 1.");
    // A sample's value can only be a number, so the version text travels in a label.
    e.sample("brix_build_info", "version=\"" + label_escaped(kStatusVersion) + "\"", "1");
    e.family("brix_start_time_seconds", "gauge", "When the server process started, in seconds since the epoch.");
    e.sample_signed("brix_start_time_seconds", "", bank.start_time);

    // The same start time again, under the name that Prometheus client libraries use, so that
    // ready-made dashboards find it.
    e.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    e.sample_signed("process_start_time_seconds", "", bank.start_time);
    // A negative figure drops the header as well as the sample: the metric is absent rather than
    // wrong. Six decimals keep the microseconds that getrusage counts in.
    if (bank.process.cpu_seconds >= 0) {
        char cpu[32];
        std::snprintf(cpu, sizeof cpu, "%.6f", bank.process.cpu_seconds);
        e.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
        e.sample("process_cpu_seconds_total", "", cpu);
    }
    const struct {
        const char* name;
        const char* help;
        int64_t value;
    } process_gauges[] = {
        {"process_open_fds", "Number of open file descriptors.", bank.process.open_fds},
        {"process_max_fds", "Maximum number of open file descriptors.", bank.process.max_fds},
        {"process_resident_memory_bytes", "Resident memory size in bytes.", bank.process.resident_bytes},
    };
    for (const auto& g : process_gauges) {
        // Zero is a real reading and is written; only a negative value skips the family.
        if (g.value < 0) continue;
        e.family(g.name, "gauge", g.help);
        e.sample_signed(g.name, "", g.value);
    }
    e.family("brix_console_lines_dropped_total", "counter",
             "Console messages dropped because standard output did not take them in time.");
    e.sample("brix_console_lines_dropped_total", "", bank.console_lines_dropped);

    e.family("brix_slot_info", "gauge", "The reader and SEN of each slot; the value is always 1.");
    for (const SlotView& v : bank.slots) e.sample("brix_slot_info", slot_info_labels(v), "1");

    // Each row's function turns a slot into one number. Ownership is tested with >= 0 because sid
    // 0 would be an owner too, while a negative owner means none.
    const SlotFamily slot_families[] = {
        {"brix_slot_powered", "gauge", "1 while the secure element of the slot is powered.",
         [](const SlotView& v) { return v.powered ? 1 : 0; }},
        {"brix_slot_owned", "gauge", "1 while a session owns the slot.",
         [](const SlotView& v) { return v.owner >= 0 ? 1 : 0; }},
        {"brix_slot_apdus_total", "counter", "Commands sent to the secure element (chained fetches included).",
         [](const SlotView& v) { return static_cast<int64_t>(v.apdus); }},
        {"brix_slot_apdu_errors_total", "counter", "Commands that the reader or the secure element left unanswered.",
         [](const SlotView& v) { return static_cast<int64_t>(v.apdu_errors); }},
        {"brix_slot_firewall_refusals_total", "counter", "Commands that the access check kept from the secure element.",
         [](const SlotView& v) { return static_cast<int64_t>(v.firewall_refusals); }},
        {"brix_slot_power_ons_total", "counter", "Successful power-ons of the slot.",
         [](const SlotView& v) { return static_cast<int64_t>(v.power_ons); }},
        {"brix_slot_power_on_failures_total", "counter",
         "Power-ons that the reader or the secure element refused (the slot's console says why).",
         [](const SlotView& v) { return static_cast<int64_t>(v.power_on_failures); }},
        {"brix_slot_failing", "gauge", "1 while the last power-on of the slot failed.",
         [](const SlotView& v) { return v.power_on_failed ? 1 : 0; }},
        {"brix_slot_last_power_on_timestamp_seconds", "gauge",
         "When the slot was last powered on, in seconds since the epoch; 0 before the first time.",
         [](const SlotView& v) { return v.power_on_time; }},
        {"brix_relay_kstate", "gauge",
         "What the relay last did with the slot (the kstate values; -1 after its session ended).",
         [](const SlotView& v) { return static_cast<int64_t>(v.kstate); }},
    };
    // Families outside, slots inside: with slots 1 and 2, both samples of brix_slot_powered follow
    // its header before brix_slot_owned begins. Swapping the loops would scatter each family's
    // lines. With no slots, the headers still appear.
    for (const SlotFamily& f : slot_families) {
        e.family(f.name, f.type, f.help);
        for (const SlotView& v : bank.slots) e.sample_signed(f.name, slot_labels(v), f.value(v));
    }

    e.family("brix_sessions_open", "gauge", "Sessions of the service whose thread runs (handshakes included).");
    // Each service gets its line even at zero, so its series exists before anything happens and a
    // query can see the first increase.
    for (int k = 0; k < kServiceCount; ++k)
        e.sample_signed("brix_sessions_open", service_label(k), bank.services[k].open);
    e.family("brix_sessions_total", "counter", "Connections the service accepted (each took a sid).");
    for (int k = 0; k < kServiceCount; ++k) e.sample("brix_sessions_total", service_label(k), bank.services[k].total);
    e.family("brix_handshake_failures_total", "counter",
             "Connections that ended before their session began, by reason.");
    for (int k = 0; k < kServiceCount; ++k) {
        // Every pair of service and reason is written, zeros included, giving kServiceCount times
        // kHandshakeFailureKinds lines.
        for (int r = 0; r < kHandshakeFailureKinds; ++r) {
            const std::string labels =
                service_label(k) + ",reason=\"" + handshake_failure_name(static_cast<HandshakeFailure>(r)) + "\"";
            e.sample("brix_handshake_failures_total", labels, bank.services[k].handshake_failures[r]);
        }
    }

    e.family("brix_sessions_refused_total", "counter",
             "Connections closed at once because a limit on one user or one address was reached, by that limit.");
    // Unlike the handshake failures, this loops over reasons alone. A refusal reason belongs to
    // one service, which session_refusal_service supplies, so no impossible pairs are written.
    for (int r = 0; r < kSessionRefusalKinds; ++r) {
        const auto reason = static_cast<SessionRefusal>(r);
        e.sample("brix_sessions_refused_total",
                 service_label(static_cast<int>(session_refusal_service(reason))) + ",reason=\"" +
                     session_refusal_name(reason) + "\"",
                 bank.refused[r]);
    }
    e.family("brix_session_logs_lost_total", "counter",
             "Session logs not written or not written whole (trace_dir), by reason; the sessions went on.");
    for (int r = 0; r < kSessionLogLossKinds; ++r)
        e.sample("brix_session_logs_lost_total",
                 std::string("reason=\"") + session_log_loss_name(static_cast<SessionLogLoss>(r)) + "\"",
                 bank.logs_lost[r]);

    e.family("brix_relay_sessions_inuse", "gauge", "Relay sessions running (#inuse).");
    e.sample_signed("brix_relay_sessions_inuse", "", bank.relay_inuse);
    e.family("brix_relay_sockets_balance", "gauge", "Relay connections not yet shut down (#balance).");
    e.sample_signed("brix_relay_sockets_balance", "", bank.relay_balance);
    e.family("brix_nb_session_max", "gauge",
             "Open sessions of both services past which the relay accepts no more (nb_session_max).");
    e.sample_signed("brix_nb_session_max", "", bank.nb_session_max);

    e.family("brix_config_last_reload_successful", "gauge",
             "1 when the last reload (SIGHUP) took every file, 0 when it kept some in use; 1 after the start.");
    // Both arms are strings, so this takes the text overload and needs no number formatting.
    e.sample("brix_config_last_reload_successful", "", bank.reload.successful ? "1" : "0");
    e.family("brix_config_last_reload_success_timestamp_seconds", "gauge",
             "When the configuration was last taken whole (start or reload), in seconds since the epoch.");
    e.sample_signed("brix_config_last_reload_success_timestamp_seconds", "", bank.reload.last_success);

    e.family("brix_tls_certificate_not_after_timestamp_seconds", "gauge",
             "When the earliest certificate of cert_file or ca_file stops being valid, in seconds since the epoch.");
    // tls_dates mixes certificates and the CRL. This loop takes whatever is not crl_file and the
    // next family takes the rest, so an entry lands in exactly one of them.
    for (const PkiDate& d : bank.tls_dates)
        if (d.setting != "crl_file")
            e.sample_signed("brix_tls_certificate_not_after_timestamp_seconds",
                            "file=\"" + label_escaped(d.file) + "\"", d.when);
    e.family(
        "brix_crl_next_update_timestamp_seconds", "gauge",
        "When crl_file must be replaced by its next update, in seconds since the epoch (no sample without crl_file).");
    // The sample has no label to tell entries apart, so it relies on at most one crl_file entry.
    // Without one, only the header is written.
    for (const PkiDate& d : bank.tls_dates)
        if (d.setting == "crl_file") e.sample_signed("brix_crl_next_update_timestamp_seconds", "", d.when);
    return e.take();
}

}  // namespace brix
