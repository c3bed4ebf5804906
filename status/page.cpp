// The status page: one HTML document with its style and script inline, its tables
// filled in by the server so that it reads without JavaScript, and refreshed from
// /status.json when JavaScript runs. Every value from a card, a file or a client is
// escaped here, and the script only ever sets textContent.
#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "status/outputs.h"
#include "status/text_escape.h"

namespace brix {

namespace {

// The page's policy allows this block by its hash, which does not cover style attributes on
// elements, so colours are set through classes only. On narrow screens the table head is hidden
// and each cell shows its data-label instead, so every cell in a filled row needs one.
const char kStyle[] = R"CSS(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:0;padding:1rem;color:#1d232b;background:#f6f7f9}
h1{font-size:1.4rem;margin:0 0 .2rem}h2{font-size:1.1rem;margin:1.4rem 0 .5rem}
p.meta{margin:0;color:#56606b;font-size:.9rem}
.wrap{overflow-x:auto}
table{border-collapse:collapse;width:100%;background:#fff;font-size:.9rem}
th,td{text-align:left;padding:.35rem .5rem;border-bottom:1px solid #e1e4e8;vertical-align:top}
th{background:#eef0f3;font-weight:600}
td.hex{font-family:ui-monospace,Menlo,Consolas,monospace;word-break:break-all}
td.on{color:#0b7a28;font-weight:600}
td.bad,span.bad{color:#b3261e;font-weight:600}
tr.failed td{background:#fdecea}
p.overview{margin:.4rem 0 0;font-weight:600}
#state{color:#b3261e}
@media (max-width:640px){
thead{display:none}table,tbody,tr,td{display:block;width:auto}
tr{margin:0 0 .8rem;border:1px solid #e1e4e8;background:#fff}
td{border:0;padding:.2rem .5rem}td::before{content:attr(data-label) ": ";font-family:system-ui,sans-serif;font-weight:600;color:#56606b}
}
)CSS";

// Redraws in the browser what the server rendered: slotRow, sessionRow, overview and when follow
// slot_row, session_row, overview and utc_text below, so a change to a column or a wording belongs
// in both. fill() builds a new table body off the page and swaps it in with one step. The first
// refresh comes after 5 seconds, as the page arrives filled; when one fails to load, the old
// tables stay and the state element shows the message. The text must never contain a closing
// script tag, which would end the inline block early.
const char kScript[] = R"JS(
(function () {
  function when(t) { return new Date(t * 1000).toISOString().replace('T', ' ').slice(0, 19) + ' UTC'; }
  function owner(s) { return s.owner === null ? 'free' : 'sid ' + s.owner + (s.owner_user ? ' (' + s.owner_user + ')' : ''); }
  function cell(tr, label, text, cls) {
    var td = document.createElement('td');
    td.setAttribute('data-label', label);
    td.textContent = text;
    if (cls) td.className = cls;
    tr.appendChild(td);
  }
  function fill(id, rows, columns, build, updated) {
    var old = document.querySelector('#' + id + ' tbody');
    var body = document.createElement('tbody');
    if (rows.length === 0) {
      var tr = document.createElement('tr'), td = document.createElement('td');
      td.colSpan = columns;
      td.textContent = 'none';
      tr.appendChild(td);
      body.appendChild(tr);
    }
    rows.forEach(function (r) { var tr = document.createElement('tr'); build(tr, r); body.appendChild(tr); });
    body.setAttribute('data-updated', String(updated));
    old.parentNode.replaceChild(body, old);
  }
  function bad(n) { return n > 0 ? 'bad' : ''; }
  function handshakes(c) {
    var total = 0, parts = [];
    Object.keys(c.handshake_failures).forEach(function (k) {
      var n = c.handshake_failures[k];
      total += n;
      if (n > 0) parts.push(k + ' ' + n);
    });
    return { total: total, text: String(total) + (parts.length ? ' (' + parts.join(', ') + ')' : '') };
  }
  function overview(d) {
    var p = document.getElementById('overview');
    while (p.firstChild) p.removeChild(p.firstChild);
    function part(text, cls) {
      var span = document.createElement('span');
      span.textContent = text;
      if (cls) span.className = cls;
      p.appendChild(span);
    }
    var plix = handshakes(d.services.plix), relay = handshakes(d.services.relay);
    part('Slots: ' + d.summary.powered + ' powered, ' + d.summary.owned + ' owned, ');
    part(d.summary.failing + ' failing', bad(d.summary.failing));
    part('. Handshake failures: ');
    part('PLIX ' + plix.text, bad(plix.total));
    part(', relay ');
    part(relay.text, bad(relay.total));
  }
  function slotRow(tr, s) {
    if (s.failing) tr.className = 'failed';
    cell(tr, 'Slot', String(s.slot));
    cell(tr, 'Reader', s.reader);
    cell(tr, 'SEIDs', s.seids.join(' '));
    cell(tr, 'SEN', s.sen);
    cell(tr, 'AID', s.aid, 'hex');
    cell(tr, 'ATR', s.atr, 'hex');
    cell(tr, 'Powered', s.failing ? 'failed' : s.powered ? 'yes' : 'no', s.failing ? 'bad' : s.powered ? 'on' : '');
    cell(tr, 'Owner', owner(s));
    cell(tr, 'APDUs', String(s.apdus));
    cell(tr, 'Errors', String(s.apdu_errors), bad(s.apdu_errors));
    cell(tr, 'Power-on failures', String(s.power_on_failures), bad(s.power_on_failures));
    cell(tr, 'Refused', String(s.firewall_refusals));
  }
  function sessionRow(tr, s) {
    cell(tr, 'Sid', String(s.sid));
    cell(tr, 'Service', s.service);
    cell(tr, 'User', s.user);
    cell(tr, 'Client', s.client);
    cell(tr, 'Started', when(s.start_time));
    cell(tr, 'Slots', s.slots.join(' '));
    cell(tr, 'Idle', s.idle_seconds + ' s');
  }
  function refresh() {
    fetch('/status.json', { cache: 'no-store' })
      .then(function (r) { if (!r.ok) throw new Error('HTTP ' + r.status); return r.json(); })
      .then(function (d) {
        fill('slots', d.slots, 12, slotRow, d.now);
        fill('sessions', d.sessions, 7, sessionRow, d.now);
        overview(d);
        document.getElementById('summary').textContent = 'PLIX sessions open: ' + d.services.plix.open +
          ', relay sessions open: ' + d.services.relay.open + ' (#inuse ' + d.relay.inuse + ', #balance ' + d.relay.balance + ')';
        document.getElementById('updated').textContent = when(d.now);
        document.getElementById('state').textContent = '';
      })
      .catch(function (e) { document.getElementById('state').textContent = 'Refresh failed: ' + e.message; });
  }
  setInterval(refresh, 5000);
})();
)JS";

// Takes a signed value, so callers cast their unsigned counters. The longest result, a sign and 19
// digits, fits the buffer easily.
std::string num(int64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, v);
    return text;
}

// Gives the same form as when() in the script, so a refresh does not change how times look: 0
// becomes 1970-01-01 00:00:00 UTC.
std::string utc_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm parts;
    char text[40] = "";
    // gmtime_r fills the caller's own struct rather than a shared one. It returns null when the
    // year does not fit, and the result is then the empty string.
    if (gmtime_r(&tt, &parts)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Only text is escaped. label and cls go into the markup as they are, so they must be fixed
// strings from this code, never data.
std::string cell(const char* label, const std::string& text, const char* cls = nullptr) {
    std::string out = "<td data-label=\"";
    out += label;
    out += '"';
    // Null and the empty string both mean no class, so the result of bad_if can be passed straight
    // in.
    if (cls && *cls) {
        out += " class=\"";
        out += cls;
        out += '"';
    }
    return out + ">" + html_escaped(text) + "</td>";
}

// Red for a count that is not zero: errors that an operator should look at.
const char* bad_if(uint64_t n) {
    // The empty string and not null, because span() reads the first character of its class.
    return n > 0 ? "bad" : "";
}

// Twelve cells, in the order of the table head in status_page and of slotRow in the script;
// none_row(12) and the script's fill() count on the same number.
std::string slot_row(const SlotView& v) {
    std::string seids;
    // The space goes before each entry but the first, so two SEIDs read "a b" with nothing
    // trailing.
    for (size_t i = 0; i < v.seids.size(); ++i) seids += (i ? " " : "") + v.seids[i];
    std::string owner = "free";
    // A negative owner means that no session holds the slot. Otherwise the text is "sid 7", or
    // "sid 7 (name)" when the user is known.
    if (v.owner >= 0) owner = "sid " + num(v.owner) + (v.owner_user.empty() ? "" : " (" + v.owner_user + ")");
    // A failed power-on takes precedence over the powered flag. The class of the Powered cell
    // below tests in the same order, so word and colour agree.
    const char* powered = v.power_on_failed ? "failed" : v.powered ? "yes" : "no";
    return std::string(v.power_on_failed ? "<tr class=\"failed\">" : "<tr>") + cell("Slot", num(v.slot_number)) +
           cell("Reader", v.reader_name) + cell("SEIDs", seids) + cell("SEN", v.sen) + cell("AID", v.aid, "hex") +
           cell("ATR", v.atr_hex, "hex") +
           cell("Powered", powered,
                v.power_on_failed ? "bad"
                : v.powered       ? "on"
                                  : "") +
           cell("Owner", owner) + cell("APDUs", num(static_cast<int64_t>(v.apdus))) +
           cell("Errors", num(static_cast<int64_t>(v.apdu_errors)), bad_if(v.apdu_errors)) +
           cell("Power-on failures", num(static_cast<int64_t>(v.power_on_failures)), bad_if(v.power_on_failures)) +
           cell("Refused", num(static_cast<int64_t>(v.firewall_refusals))) + "</tr>\n";
}

// Seven cells, matching the sessions table head, sessionRow in the script and none_row(7).
std::string session_row(const BankSnapshot& bank, const OpenSession& s) {
    std::string slots;
    // The session does not list its slots; they are looked up by sid in the same snapshot, so both
    // tables on the page agree.
    for (int n : session_slots(bank, s.sid)) slots += (slots.empty() ? "" : " ") + num(n);
    // Never negative: with now at 100 and last_active at 103 the idle time shows as 0, not -3.
    const int64_t idle = bank.now > s.last_active ? bank.now - s.last_active : 0;
    return "<tr>" + cell("Sid", num(s.sid)) + cell("Service", service_name(s.service)) + cell("User", s.user) +
           cell("Client", s.client) + cell("Started", utc_text(s.start_time)) + cell("Slots", slots) +
           cell("Idle", num(idle) + " s") + "</tr>\n";
}

// The counterpart of part() in the script. cls must not be null; an empty one gives a span without
// a class. The text is escaped here, so callers pass it raw.
std::string span(const std::string& text, const char* cls) {
    return *cls ? "<span class=\"" + std::string(cls) + "\">" + html_escaped(text) + "</span>"
                : "<span>" + html_escaped(text) + "</span>";
}

// "3 (certificate 2, timeout 1)": the handshakes that failed, by reason.
std::string handshake_text(const ServiceCounts& c, uint64_t* total) {
    // Besides the text, the sum goes out through total, so that the caller can choose the colour
    // without adding up again.
    std::string parts;
    *total = 0;
    for (int r = 0; r < kHandshakeFailureKinds; ++r) {
        const uint64_t n = c.handshake_failures[r];
        *total += n;
        // Reasons with no failures are left out. When all are zero the result is a plain "0"
        // without parentheses.
        if (n > 0)
            parts += (parts.empty() ? "" : ", ") +
                     std::string(handshake_failure_name(static_cast<HandshakeFailure>(r))) + " " +
                     num(static_cast<int64_t>(n));
    }
    return num(static_cast<int64_t>(*total)) + (parts.empty() ? "" : " (" + parts + ")");
}

// The line at the top: what an operator checks first.
std::string overview(const BankSnapshot& bank) {
    const SlotSummary sum = slot_summary(bank);
    uint64_t plix_total = 0, relay_total = 0;
    // These calls stay in statements of their own because they set the totals that bad_if reads
    // below. Inside the return expression the order of evaluation would not be fixed, and a total
    // could be read before it was set.
    const std::string plix = handshake_text(bank.services[static_cast<int>(Service::kPlix)], &plix_total);
    const std::string relay = handshake_text(bank.services[static_cast<int>(Service::kRelay)], &relay_total);
    // Split into spans at the same places as overview() in the script, so that only the failing
    // count and the two handshake texts can turn red.
    return span("Slots: " + num(sum.powered) + " powered, " + num(sum.owned) + " owned, ", "") +
           span(num(sum.failing) + " failing", bad_if(static_cast<uint64_t>(sum.failing))) +
           span(". Handshake failures: ", "") + span("PLIX " + plix, bad_if(plix_total)) + span(", relay ", "") +
           span(relay, bad_if(relay_total));
}

// columns must equal the number of headings, so that the cell spans the whole table. The script
// writes the same word for an empty list.
std::string none_row(int columns) {
    return "<tr><td colspan=\"" + num(columns) + "\">none</td></tr>\n";
}

// 'sha256-...' of an inline block, for the page's Content-Security-Policy.
std::string source_hash(const char* text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Hashes exactly the bytes of the constant, leading line feed included. The browser hashes
    // everything between the opening and closing tag, so status_page must put the constant there
    // with nothing added. On failure the empty string leaves the directive without a source, and
    // the browser then blocks that block.
    if (EVP_Digest(text, std::char_traits<char>::length(text), digest, &len, EVP_sha256(), nullptr) != 1) return "";
    // Base64 turns each 3 bytes, rounded up, into 4 characters, and one byte more holds the final
    // null. The 32 bytes of a SHA-256 digest make 44 characters. EVP_EncodeBlock writes that null
    // itself, so the buffer can be read as a C string.
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return std::string("'sha256-") + reinterpret_cast<const char*>(b64) + "'";
}

}  // namespace

std::string status_page_policy() {
    // Built once, on the first call, since both blocks are constants; C++ makes this
    // initialization happen once even when threads arrive together. default-src 'none' refuses
    // whatever has no directive of its own, so an image or a font added to the page would need one
    // here. connect-src 'self' is what lets the script fetch /status.json.
    static const std::string policy =
        "default-src 'none'; script-src " + source_hash(kScript) + "; style-src " + source_hash(kStyle) +
        "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    return policy;
}

// Builds the rows first and then joins the whole document. The rows are markup whose values cell()
// has already escaped, so they go in as they are; escaping them again would show the tags as text.
std::string status_page(const BankSnapshot& bank) {
    std::string slots, sessions;
    for (const SlotView& v : bank.slots) slots += slot_row(v);
    // An empty table still gets one row saying so. The number must follow the count of headings
    // below.
    if (bank.slots.empty()) slots = none_row(12);
    for (const OpenSession& s : bank.sessions) sessions += session_row(bank, s);
    if (bank.sessions.empty()) sessions = none_row(7);
    const ServiceCounts& plix = bank.services[static_cast<int>(Service::kPlix)];
    const ServiceCounts& relay = bank.services[static_cast<int>(Service::kRelay)];
    // The script finds its targets by the ids updated, state, summary, overview, slots and
    // sessions, so renaming one here breaks the refresh unless the script changes too. Each table
    // needs its tbody, which fill() replaces. The version is escaped here because it does not pass
    // through cell() or span().
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>brix status</title><style>" +
           std::string(kStyle) + "</style></head><body>\n<h1>brix status</h1>\n<p class=\"meta\">Version " +
           html_escaped(kStatusVersion) + ", started " + utc_text(bank.start_time) + ", updated <span id=\"updated\">" +
           utc_text(bank.now) +
           "</span> <span id=\"state\"></span></p>\n<p class=\"meta\" id=\"summary\">PLIX sessions open: " +
           num(plix.open) + ", relay sessions open: " + num(relay.open) + " (#inuse " + num(bank.relay_inuse) +
           ", #balance " + num(bank.relay_balance) + ")</p>\n<p class=\"overview\" id=\"overview\">" + overview(bank) +
           "</p>\n<h2>Secure elements</h2>\n<div class=\"wrap\"><table id=\"slots\"><thead><tr><th>Slot</th>"
           "<th>Reader</th><th>SEIDs</th><th>SEN</th><th>AID</th><th>ATR</th><th>Powered</th><th>Owner</th>"
           "<th>APDUs</th><th>Errors</th><th>Power-on failures</th><th>Refused</th></tr></thead><tbody>\n" +
           slots +
           "</tbody></table></div>\n<h2>Open sessions</h2>\n<div class=\"wrap\"><table id=\"sessions\"><thead><tr>"
           "<th>Sid</th><th>Service</th><th>User</th><th>Client</th><th>Started</th><th>Slots</th><th>Idle</th>"
           "</tr></thead><tbody>\n" +
           sessions + "</tbody></table></div>\n<script>" + kScript + "</script>\n</body></html>\n";
}

}  // namespace brix
