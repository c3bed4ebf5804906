// A real console server on loopback with two sesim cards on pseudo-terminals: slot 0
// (a general card whose reader name and SEN are written to break out of any output)
// held by a PLIX session, slot 1 serving the relay with its TLS application. Its status
// listener is read as an operator's tools read it: the metrics by prometheus_client's
// parser, the document by a JSON parser, the page by headless Chromium.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "tests/relay/tls_client.h"
#include "tests/status/status_support.h"
#include "tests/support/files.h"
#include "tests/support/plix_instance.h"
#include "tests/support/serial_sesim.h"
#include "tests/support/tls_client.h"

namespace {

using brix::test::http_exchange;
using brix::test::http_get;
using brix::test::HttpAnswer;
using brix::test::open_loopback;
using brix::test::probe;
using brix::test::value_of;

const char kAid[] = "A000000001544C53";
const char kPsk[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
// Written to break out of an HTML element or attribute, a JSON string and a label.
const std::string kReader = "COM1/<img_src=x_onerror=alert(1)>&\"'";
const std::string kSen = "<b>x</b>&\"'";

std::string slot_key(const char* name, int slot) {
    return std::string(name) + (slot == 0 ? "{slot=0}" : "{slot=1}");
}

std::string slot_info_key(int slot) {
    return slot == 0 ? "brix_slot_info{reader=" + kReader + ",sen=" + kSen + ",slot=0}"
                     : "brix_slot_info{reader=COM2/relay,sen=tls01,slot=1}";
}

int64_t number(const std::string& text) {
    return text.empty() ? -1 : std::stoll(text);
}

class StatusServer : public testing::Test {
protected:
    void SetUp() override {
        pki_ = brix::test::make_test_pki();
        ASSERT_FALSE(pki_.empty());
        ports_dir_ = std::make_unique<brix::test::TempDir>("/tmp/brixstatus.");
        ports_ = ports_dir_->dir();
        ASSERT_TRUE(brix::test::write_file(ports_ + "/card.conf", "name card01\n"));
        ASSERT_TRUE(brix::test::write_file(ports_ + "/relay.conf",
                                           std::string("name tls01\ntls_applet ") + kAid + "\ntls_psk " + kPsk + "\n"));
        for (const char* card : {"card", "relay"}) {
            const std::string com = std::string(card) == "card" ? "/COM1" : "/COM2";
            std::string sesim_output;
            cards_.push_back(
                brix::test::start_serial_sesim(SESIM, ports_ + "/" + card + ".conf", ports_ + com, &sesim_output));
            ASSERT_TRUE(cards_.back()) << sesim_output;
        }
        relay_port_ = brix::test::free_port();
        status_port_ = brix::test::free_port();
        brix::test::PlixInstanceOptions o;
        o.program = BRIX_CONSOLE_LIB;
        o.pki = pki_;
        // With an I2C slot first, the serial slots take the SEIDs 1 and 2.
        const std::string card_seid = with_i2c_ ? "1" : "0", relay_seid = with_i2c_ ? "2" : "1";
        o.extra_config = std::string(with_i2c_ ? "i2c_max_devices 1\ni2c_first_adr 5\n" : "i2c_max_devices 0\n") +
                         "enable_tls_se yes\ndouble_wait_time 0\nreader_verbose no\n"
                         "server_port2 127.0.0.1:" +
                         std::to_string(relay_port_) + "\nstatus_port 127.0.0.1:" + std::to_string(status_port_) +
                         "\n" + more_config_;
        o.files = {{"cardconfig.txt", "seid " + kReader + "\nseid COM2/relay\n"},
                   {"config/sen_" + card_seid + ".txt", kSen + "\n"},
                   {"config/sen_" + relay_seid + ".txt", std::string("tls01 ") + kAid + "\n"}};
        o.env = {"BRIX_PORT_DIR=" + ports_};
        std::string err;
        ASSERT_TRUE(server_.start(o, &err)) << err;
        for (const std::string& ready : {"Status listener ready on 127.0.0.1:" + std::to_string(status_port_),
                                         "Sorvane server ready on port 127.0.0.1:" + std::to_string(relay_port_)})
            ASSERT_TRUE(server_.process().wait_for(ready, 10000)) << server_.process().output();
    }
    void TearDown() override {
        server_.stop();
        cards_.clear();
        ports_dir_.reset();
    }

    void connect_alice(brix::test::TlsClient* client) {
        std::string err;
        ASSERT_TRUE(client->connect(server_.port(), pki_ + "root.pem", pki_ + "alice.pem", pki_ + "alicekey.pem", &err))
            << err;
    }
    static std::string run(brix::test::TlsClient& client, const std::string& script) {
        EXPECT_TRUE(client.send(script));
        return client.read_reply(20000);
    }
    // One TLS session through the relay to slot 1's application, and its echo.
    bool relay_echo(const std::string& text) {
        brix::UniqueFd fd = open_loopback(relay_port_);
        if (!fd.valid()) return false;
        brix::test::ClientOptions opt;
        opt.server_name = "tls01";
        opt.psk = brix::test::from_hex(kPsk);
        brix::test::Tls13Client c(opt, fd.get());
        if (c.handshake() != 1 || !c.write(text)) return false;
        bool echoed = c.read() == text;
        SSL_shutdown(c.ssl());
        // The relay closes the connection once the session has let its slot go.
        char b[256];
        while (recv(fd.get(), b, sizeof b, 0) > 0) {
        }
        return echoed;
    }
    std::set<std::string> scrape(const std::string& mode) {
        const HttpAnswer a = http_get(status_port_, mode == "metrics" ? "/metrics" : "/status.json");
        EXPECT_EQ(a.status, 200) << a.head;
        std::set<std::string> lines;
        EXPECT_TRUE(probe(mode, a.body, &lines)) << *lines.begin() << "\n" << a.body;
        return lines;
    }
    // Waits for the server to have written text since the start.
    void wait_output(const std::string& text) {
        ASSERT_TRUE(server_.process().wait_for(text, 20000)) << server_.process().output();
    }

    // An I2C slot (SEID 1005) before the two cards.
    bool with_i2c_ = false;
    std::string more_config_;  // settings after the fixture's own
    std::string pki_, ports_;
    std::unique_ptr<brix::test::TempDir> ports_dir_;
    int relay_port_ = 0, status_port_ = 0;
    std::vector<std::unique_ptr<brix::test::Process>> cards_;
    brix::test::PlixInstance server_;
};

const char kSelectDefault[] = "BEGIN\r\nAPDU 0 00A4040000 APPEND\r\nAPDU 0 80CA9F7F00\r\nEND\r\n";

TEST_F(StatusServer, MetricsFollowAPlixSession) {
    std::set<std::string> m = scrape("metrics");
    for (const char* family : {"brix_slot_powered gauge",
                               "brix_slot_owned gauge",
                               "brix_slot_apdus counter",
                               "brix_slot_apdu_errors counter",
                               "brix_slot_firewall_refusals counter",
                               "brix_slot_power_ons counter",
                               "brix_sessions_open gauge",
                               "brix_sessions counter",
                               "brix_handshake_failures counter",
                               "brix_relay_sessions_inuse gauge",
                               "brix_relay_sockets_balance gauge",
                               "brix_relay_kstate gauge",
                               "brix_nb_session_max gauge",
                               "brix_build_info gauge",
                               "brix_start_time_seconds gauge",
                               "brix_slot_info gauge",
                               "process_open_fds gauge",
                               "process_max_fds gauge",
                               "process_resident_memory_bytes gauge",
                               "process_cpu_seconds counter",
                               "process_start_time_seconds gauge",
                               "brix_console_lines_dropped counter",
                               "brix_tls_certificate_not_after_timestamp_seconds gauge",
                               "brix_config_last_reload_successful gauge",
                               "brix_config_last_reload_success_timestamp_seconds gauge"})
        EXPECT_EQ(m.count(std::string("TYPE ") + family), 1u) << family;
    // The slots' series carry the slot number; the info series joins it to its names.
    EXPECT_EQ(value_of(m, slot_info_key(0)), "1");
    EXPECT_EQ(value_of(m, slot_info_key(1)), "1");
    EXPECT_GT(number(value_of(m, "process_open_fds{}")), 3);
    EXPECT_GT(number(value_of(m, "process_resident_memory_bytes{}")), 1 << 20);
    // The server certificate of the test PKI is valid for a year from today.
    const int64_t not_after =
        number(value_of(m, "brix_tls_certificate_not_after_timestamp_seconds{file=" + pki_ + "server.pem}"));
    EXPECT_GT(not_after, static_cast<int64_t>(std::time(nullptr)) + 300 * 86400);
    EXPECT_EQ(value_of(m, "brix_config_last_reload_successful{}"), "1");
    EXPECT_EQ(value_of(m, std::string("brix_build_info{version=") + BRIX_VERSION + "}"), "1");
    EXPECT_EQ(value_of(m, slot_key("brix_slot_powered", 0)), "0");
    EXPECT_EQ(value_of(m, "brix_nb_session_max{}"), "1000");

    brix::test::TlsClient alice;
    connect_alice(&alice);
    // A SELECT whose Lc runs past its bytes: the firewall keeps it back.
    EXPECT_EQ(run(alice, "BEGIN\r\nPOWERON 0 APPEND\r\nAPDU 0 00A4040010A0000000AA\r\nEND\r\n"),
              "BEGIN \r\n-706 002 SELECT error, SEID 0, invalid AID, APDU has been firewalled\r\nEND\r\n");
    m = scrape("metrics");
    EXPECT_EQ(value_of(m, slot_key("brix_slot_powered", 0)), "1");
    EXPECT_EQ(value_of(m, slot_key("brix_slot_owned", 0)), "1");
    EXPECT_EQ(value_of(m, slot_key("brix_slot_powered", 1)), "0");
    EXPECT_EQ(value_of(m, slot_key("brix_slot_owned", 1)), "0");
    EXPECT_EQ(value_of(m, slot_key("brix_slot_power_ons_total", 0)), "1");
    EXPECT_EQ(value_of(m, slot_key("brix_slot_firewall_refusals_total", 0)), "1");
    EXPECT_GT(number(value_of(m, slot_key("brix_slot_last_power_on_timestamp_seconds", 0))), 0);
    EXPECT_EQ(value_of(m, "brix_sessions_open{service=plix}"), "1");
    EXPECT_EQ(value_of(m, "brix_sessions_total{service=plix}"), "1");
    const int64_t apdus = number(value_of(m, slot_key("brix_slot_apdus_total", 0)));

    EXPECT_EQ(run(alice, kSelectDefault).rfind("BEGIN \r\n+006 001 9000\r\n+006 002 ", 0), 0u);
    m = scrape("metrics");
    EXPECT_EQ(number(value_of(m, slot_key("brix_slot_apdus_total", 0))), apdus + 2);
    EXPECT_EQ(value_of(m, slot_key("brix_slot_apdu_errors_total", 0)), "0");
    EXPECT_EQ(value_of(m, slot_key("brix_slot_apdus_total", 1)), "0");

    // A client without a certificate, one that speaks no TLS, and a relay client whose
    // first record is no ClientHello.
    brix::test::TlsClient nobody;
    std::string err;
    EXPECT_FALSE(nobody.connect(server_.port(), pki_ + "root.pem", "", "", &err));
    wait_output("SSL server_thread, error accepting SSL connection");
    {
        brix::UniqueFd raw = open_loopback(server_.port());
        ASSERT_TRUE(brix::send_all(raw.get(), "GET / HTTP/1.1\r\n\r\n", 18));
        char b;
        EXPECT_LE(recv(raw.get(), &b, 1, 0), 1);
    }
    {
        brix::UniqueFd raw = open_loopback(relay_port_);
        ASSERT_TRUE(brix::send_all(raw.get(), "\x16\x03\x01\x00\x05hello", 10));
        char b;
        EXPECT_EQ(recv(raw.get(), &b, 1, 0), 0);
    }
    wait_output("PLIX session #3 (sid) closed");
    wait_output("Sorvane session #4 (sid) closed");
    m = scrape("metrics");
    EXPECT_EQ(value_of(m, "brix_handshake_failures_total{reason=certificate,service=plix}"), "1");
    EXPECT_EQ(value_of(m, "brix_handshake_failures_total{reason=protocol,service=plix}"), "1");
    EXPECT_EQ(value_of(m, "brix_handshake_failures_total{reason=protocol,service=relay}"), "1");
    EXPECT_EQ(value_of(m, "brix_handshake_failures_total{reason=timeout,service=plix}"), "0");
    EXPECT_EQ(value_of(m, "brix_sessions_total{service=plix}"), "3");
    EXPECT_EQ(value_of(m, "brix_sessions_total{service=relay}"), "1");

    // A relay session through slot 1 leaves its kstate behind.
    ASSERT_TRUE(relay_echo("through the relay\r\n")) << server_.process().output();
    wait_output("Sorvane session #5 (sid) closed");
    m = scrape("metrics");
    EXPECT_EQ(value_of(m, slot_key("brix_relay_kstate", 1)), "-1");
    EXPECT_EQ(value_of(m, slot_key("brix_slot_power_ons_total", 1)), "1");
    EXPECT_GT(number(value_of(m, slot_key("brix_slot_apdus_total", 1))), 3);
    EXPECT_EQ(value_of(m, slot_key("brix_slot_powered", 1)), "0");
}

// Every limit on one user or one address at 1, and session logs that hold a few bytes.
class StatusLimits : public StatusServer {
protected:
    StatusLimits() {
        more_config_ =
            "max_sessions_per_user 1\nmax_handshakes_per_address 1\nmax_relay_per_address 1\ntrace_max_bytes 40\n";
    }
};

// Each limit that closes a connection at once is counted under its own setting's name,
// and a log cut at its bound is counted as a log not written whole: an operator sees
// which limit turns clients away without reading the console.
TEST_F(StatusLimits, RefusalsAndLostLogsAreCountedByReason) {
    // Each series, and its value once every limit has refused one connection (alice's
    // script is longer than the log's 40 bytes; no log failed to be created).
    const struct {
        const char* key;
        const char* after;
    } series[] = {
        {"brix_sessions_refused_total{reason=max_sessions_per_user,service=plix}", "1"},
        {"brix_sessions_refused_total{reason=max_sessions_unknown_user,service=plix}", "0"},
        {"brix_sessions_refused_total{reason=max_handshakes_per_address,service=plix}", "1"},
        {"brix_sessions_refused_total{reason=max_relay_per_address,service=relay}", "1"},
        {"brix_session_logs_lost_total{reason=cut}", "1"},
        {"brix_session_logs_lost_total{reason=not_created}", "0"},
    };
    std::set<std::string> m = scrape("metrics");
    for (const auto& s : series) EXPECT_EQ(value_of(m, s.key), "0") << s.key;

    brix::test::TlsClient alice, again;
    connect_alice(&alice);
    EXPECT_EQ(run(alice, "BEGIN\r\nPOWERON 0 APPEND\r\nAPDU 0 00A4040000\r\nEND\r\n").rfind("BEGIN \r\n+", 0), 0u);
    std::string err;
    // The handshake succeeds; the session is closed at once after it.
    again.connect(server_.port(), pki_ + "root.pem", pki_ + "alice.pem", pki_ + "alicekey.pem", &err);
    wait_output("has 1 sessions open, the limit of max_sessions_per_user");

    // A connection that never says a word holds its address's one handshake place.
    brix::UniqueFd silent = open_loopback(server_.port());
    ASSERT_TRUE(silent.valid());
    brix::UniqueFd second = open_loopback(server_.port());
    char b;
    EXPECT_LE(recv(second.get(), &b, 1, 0), 0);
    wait_output("the limit of max_handshakes_per_address");

    brix::UniqueFd relay_silent = open_loopback(relay_port_);
    ASSERT_TRUE(relay_silent.valid());
    brix::UniqueFd relay_second = open_loopback(relay_port_);
    EXPECT_LE(recv(relay_second.get(), &b, 1, 0), 0);
    wait_output("the limit of max_relay_per_address");

    m = scrape("metrics");
    for (const auto& s : series) EXPECT_EQ(value_of(m, s.key), s.after) << s.key;

    const std::set<std::string> doc = scrape("json");
    EXPECT_EQ(doc.count("sessions_refused.max_sessions_per_user=1"), 1u);
    EXPECT_EQ(doc.count("session_logs_lost.cut=1"), 1u);
}

// A JSON string literal as the probe prints it.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

TEST_F(StatusServer, StatusDocumentNamesSlotsAndSessions) {
    brix::test::TlsClient alice;
    connect_alice(&alice);
    ASSERT_EQ(run(alice, "BEGIN\r\nPOWERON 0\r\nEND\r\n"), "BEGIN \r\n+008 001 SEID 0 has been powered on\r\nEND\r\n");
    const std::set<std::string> j = scrape("json");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"version", std::string("\"") + BRIX_VERSION + "\""},
        {"slots#", "2"},
        {"slots.0.slot", "0"},
        {"slots.0.reader", quoted(kReader)},
        {"slots.0.seids#", "2"},
        {"slots.0.seids.0", "\"0\""},
        {"slots.0.seids.1", "\"999\""},
        {"slots.0.sen", quoted(kSen)},
        {"slots.0.aid", "\"\""},
        {"slots.0.powered", "true"},
        {"slots.0.owner", "1"},
        {"slots.0.owner_user", "\"alice\""},
        {"slots.0.power_ons", "1"},
        {"slots.1.slot", "1"},
        {"slots.1.reader", "\"COM2/relay\""},
        {"slots.1.seids.0", "\"1\""},
        {"slots.1.sen", "\"tls01\""},
        {"slots.1.aid", quoted(kAid)},
        {"slots.1.powered", "false"},
        {"slots.1.owner", "null"},
        {"slots.1.owner_user", "\"\""},
        {"sessions#", "1"},
        {"sessions.0.sid", "1"},
        {"sessions.0.service", "\"plix\""},
        {"sessions.0.user", "\"alice\""},
        {"sessions_not_listed", "0"},
        {"services.plix.open", "1"},
        {"services.plix.total", "1"},
        {"services.relay.open", "0"},
        {"services.relay.handshake_failures.timeout", "0"},
        {"relay.inuse", "0"},
        {"relay.balance", "0"},
        {"relay.nb_session_max", "1000"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(value_of(j, key), value) << key;
    // Both cards answer with an ATR; the client is on loopback; times are seconds.
    EXPECT_EQ(value_of(j, "slots.0.atr").rfind("\"3B", 0), 0u);
    EXPECT_EQ(value_of(j, "slots.1.atr").rfind("\"3B", 0), 0u);
    EXPECT_EQ(value_of(j, "sessions.0.client").rfind("\"127.0.0.1:", 0), 0u);
    EXPECT_GE(number(value_of(j, "sessions.0.start_time")), number(value_of(j, "start_time")));
    EXPECT_GE(number(value_of(j, "now")), number(value_of(j, "sessions.0.start_time")));
}

// Headless Chromium on the page: what it printed (the DOM with --dump-dom).
std::string chromium(const std::vector<std::string>& args, const std::string& url) {
    brix::test::TempDir profile("/tmp/brixchromium.");
    std::string cmd =
        "/usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
        "--disable-component-update --disable-sync --no-first-run --user-data-dir=" +
        profile.dir();
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " '" + url + "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The slot table as the browser built it, from its tbody to the end of the table.
std::string slot_table(const std::string& dom) {
    size_t at = dom.find("<table id=\"slots\">");
    if (at == std::string::npos) return "";
    return dom.substr(at, dom.find("</table>", at) - at);
}

TEST_F(StatusServer, PageShowsTheSlotsInHeadlessChromium) {
    brix::test::TlsClient alice;
    connect_alice(&alice);
    ASSERT_EQ(run(alice, "BEGIN\r\nPOWERON 0\r\nEND\r\n"), "BEGIN \r\n+008 001 SEID 0 has been powered on\r\nEND\r\n");
    const std::string url = "http://127.0.0.1:" + std::to_string(status_port_) + "/";
    // The SEN as text, never as markup, and the owner by sid and user.
    const std::string sen_text = "&lt;b&gt;x&lt;/b&gt;&amp;\"'";

    // Before the first refresh: the table the server filled in, which is what a browser
    // without JavaScript shows. (Headless Chromium dumps and pictures a page through
    // scripts of its own, so it cannot show the page with JavaScript off itself.)
    const std::string plain = chromium({"--dump-dom"}, url);
    std::string table = slot_table(plain);
    ASSERT_FALSE(table.empty()) << plain;
    EXPECT_NE(table.find(sen_text), std::string::npos) << table;
    EXPECT_NE(table.find("sid 1 (alice)"), std::string::npos) << table;
    EXPECT_EQ(table.find("data-updated"), std::string::npos) << table;

    // With JavaScript, past the first refresh: the table built from /status.json.
    const std::string live = chromium({"--virtual-time-budget=8000", "--dump-dom"}, url);
    table = slot_table(live);
    ASSERT_NE(table.find("data-updated"), std::string::npos) << live;
    EXPECT_NE(table.find(sen_text), std::string::npos) << table;
    EXPECT_NE(table.find("sid 1 (alice)"), std::string::npos) << table;
    for (const std::string& dom : {plain, live}) {
        EXPECT_EQ(dom.find("<b>x"), std::string::npos);
        EXPECT_EQ(dom.find("<img"), std::string::npos);
        EXPECT_NE(dom.find("<title>brix status</title>"), std::string::npos);
    }

    // Pictures for a person to look at: a phone and a desktop window.
    for (const auto& [name, size] : {std::pair<std::string, std::string>{"status_page_phone.png", "412,915"},
                                     {"status_page_desktop.png", "1280,800"}}) {
        const std::string path = std::string(STATUS_SHOTS) + "/" + name;
        unlink(path.c_str());
        chromium({"--virtual-time-budget=2000", "--window-size=" + size, "--screenshot=" + path}, url);
        std::ifstream shot(path, std::ios::binary | std::ios::ate);
        EXPECT_GT(static_cast<long>(shot.tellg()), 1000L) << path;
        std::printf("screenshot: %s\n", path.c_str());
    }
}

// A card that is gone: its power-on fails with the reason on the slot's console, is
// counted, and marks the slot on the page and in the document, beside the sessions'
// slots and idle time and the line at the top.
TEST_F(StatusServer, AFailedPowerOnIsToldCountedAndMarked) {
    brix::test::TlsClient alice;
    connect_alice(&alice);
    ASSERT_EQ(run(alice, "BEGIN\r\nPOWERON 1\r\nEND\r\n"), "BEGIN \r\n+008 001 SEID 1 has been powered on\r\nEND\r\n");
    cards_[0].reset();  // slot 0's card and its serial device go away
    EXPECT_EQ(run(alice, "BEGIN\r\nPOWERON 0\r\nEND\r\n"), "BEGIN \r\n-908 001 POWERON SEID 0 system error\r\nEND\r\n");
    wait_output(": power-on failed (sid=1): ");

    std::set<std::string> m = scrape("metrics");
    EXPECT_EQ(m.count("TYPE brix_slot_power_on_failures counter"), 1u);
    EXPECT_EQ(m.count("TYPE brix_slot_failing gauge"), 1u);
    EXPECT_EQ(value_of(m, slot_key("brix_slot_power_on_failures_total", 0)), "1");
    EXPECT_EQ(value_of(m, slot_key("brix_slot_failing", 0)), "1");
    EXPECT_EQ(value_of(m, slot_key("brix_slot_power_on_failures_total", 1)), "0");
    EXPECT_EQ(value_of(m, slot_key("brix_slot_failing", 1)), "0");

    const std::set<std::string> j = scrape("json");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"slots.0.power_on_failures", "1"},
        {"slots.0.failing", "true"},
        {"slots.0.powered", "false"},
        {"slots.1.power_on_failures", "0"},
        {"slots.1.failing", "false"},
        {"summary.powered", "1"},
        {"summary.owned", "1"},
        {"summary.failing", "1"},
        {"sessions.0.slots#", "1"},
        {"sessions.0.slots.0", "1"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(value_of(j, key), value) << key;
    EXPECT_GE(number(value_of(j, "sessions.0.idle_seconds")), 0);

    // The page as served, and as its script builds it from the document.
    const HttpAnswer page = http_get(status_port_, "/");
    ASSERT_EQ(page.status, 200);
    const std::string live = chromium({"--virtual-time-budget=8000", "--dump-dom"},
                                      "http://127.0.0.1:" + std::to_string(status_port_) + "/");
    for (const std::string& dom : {page.body, live}) {
        EXPECT_NE(dom.find("<tr class=\"failed\"><td data-label=\"Slot\">0</td>"), std::string::npos) << dom;
        EXPECT_NE(dom.find("<td data-label=\"Powered\" class=\"bad\">failed</td>"), std::string::npos) << dom;
        EXPECT_NE(dom.find("<td data-label=\"Power-on failures\" class=\"bad\">1</td>"), std::string::npos) << dom;
        EXPECT_NE(dom.find("<span>Slots: 1 powered, 1 owned, </span><span class=\"bad\">1 failing</span>"),
                  std::string::npos)
            << dom;
        EXPECT_NE(dom.find("<td data-label=\"Slots\">1</td><td data-label=\"Idle\">"), std::string::npos) << dom;
    }
    EXPECT_NE(live.find("data-updated"), std::string::npos) << live;
}

// Clients that send rubbish, trickle their request or just connect and wait: the
// listener answers or drops them and keeps answering, and neither service notices.
TEST_F(StatusServer, HostileHttpBlocksNothing) {
    brix::test::TlsClient alice;
    connect_alice(&alice);
    ASSERT_EQ(run(alice, "BEGIN\r\nPOWERON 0\r\nEND\r\n"), "BEGIN \r\n+008 001 SEID 0 has been powered on\r\nEND\r\n");
    auto everything_serves = [&](const char* when) {
        EXPECT_EQ(http_get(status_port_, "/metrics").status, 200) << when;
        EXPECT_EQ(http_get(status_port_, "/").status, 200) << when;
        EXPECT_EQ(run(alice, kSelectDefault).rfind("BEGIN \r\n+006 001 9000\r\n+006 002 ", 0), 0u) << when;
        EXPECT_TRUE(relay_echo("still here\r\n")) << when;
    };

    const struct {
        std::string request;
        int status;
    } refused[] = {
        {"GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(10000, 'a') + "\r\n\r\n", 431},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(200000, 'b'), 405},
        {std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14), 400},
        {"\r\n\r\n", 400},
    };
    for (const auto& r : refused) {
        HttpAnswer a;
        ASSERT_TRUE(http_exchange(status_port_, r.request, &a));
        EXPECT_EQ(a.status, r.status) << r.request.substr(0, 40) << " -> " << a.head;
    }
    everything_serves("after malformed requests");

    // A slowloris: a request head trickled a byte at a time is cut off at last.
    {
        brix::UniqueFd slow = open_loopback(status_port_);
        ASSERT_TRUE(brix::send_all(slow.get(), "GET /metrics HTTP/1.1\r\n", 23));
        std::atomic<bool> cut{false};
        std::thread trickle([&] {
            char b;
            for (int i = 0; i < 600 && !cut; ++i) {
                if (send(slow.get(), "X", 1, MSG_NOSIGNAL) != 1 || recv(slow.get(), &b, 1, MSG_DONTWAIT) == 0)
                    cut = true;
                usleep(100000);
            }
        });
        everything_serves("while a client trickles its request");
        trickle.join();
        EXPECT_TRUE(cut);
    }

    // 500 connections at once that never send a byte.
    {
        rlimit files;
        getrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 1100 && files.rlim_max >= 1100) {
            files.rlim_cur = 1100;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        std::vector<brix::UniqueFd> idle;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(status_port_));
        for (int i = 0; i < 500; ++i) {
            brix::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ASSERT_TRUE(fd.valid()) << i;
            connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            idle.push_back(std::move(fd));
        }
        everything_serves("with 500 idle connections");
    }
    everything_serves("after the idle connections went");
}

// Sessions of both services come and go while the three documents are read over and
// over (the ThreadSanitizer build checks the reads against the writes). The PLIX
// sessions use an I2C slot: the virtual reader library shares its serial settings
// between readers, so two serial readers must not connect at the same time here.
class StatusLoad : public StatusServer {
protected:
    StatusLoad() { with_i2c_ = true; }
};

TEST_F(StatusLoad, DocumentsReadWhileSessionsRun) {
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, failed{0};
    std::thread reader([&] {
        while (!done) {
            for (const char* path : {"/metrics", "/status.json", "/"}) {
                if (http_get(status_port_, path).status != 200) ++failed;
                ++reads;
            }
        }
    });
    constexpr int kClients = 2, kRounds = 6, kRelaySessions = 3;
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
        clients.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                brix::test::TlsClient c;
                std::string err;
                if (!c.connect(server_.port(), pki_ + "root.pem", pki_ + "alice.pem", pki_ + "alicekey.pem", &err)) {
                    ADD_FAILURE() << err;
                    return;
                }
                // The other client may hold the slot: "In Use" is an answer like any other.
                EXPECT_NE(
                    run(c, "BEGIN\r\nPOWERON 1005\r\nAPDU 1005 00A4040000\r\nSHUTDOWN 1005\r\nEND\r\n").find("END\r\n"),
                    std::string::npos);
            }
        });
    }
    clients.emplace_back([&] {
        for (int i = 0; i < kRelaySessions; ++i) EXPECT_TRUE(relay_echo("load\r\n"));
    });
    for (std::thread& t : clients) t.join();
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    // The last sessions may still be ending.
    std::set<std::string> m = scrape("metrics");
    for (int i = 0; i < 300 && (value_of(m, "brix_sessions_open{service=plix}") != "0" ||
                                value_of(m, "brix_sessions_open{service=relay}") != "0");
         ++i) {
        usleep(100000);
        m = scrape("metrics");
    }
    EXPECT_EQ(value_of(m, "brix_sessions_total{service=plix}"), std::to_string(kClients * kRounds));
    EXPECT_EQ(value_of(m, "brix_sessions_total{service=relay}"), std::to_string(kRelaySessions));
}

// Without status_port nothing more listens; an address other than loopback is named
// as readable by anyone; an address that cannot be used is reported and the services
// run on without the listener.
TEST(StatusListenerAddress, ListensOnlyWhereConfigured) {
    const std::string pki = brix::test::make_test_pki();
    ASSERT_FALSE(pki.empty());
    const int port = brix::test::free_port();
    const struct {
        std::string line;      // "": no status_port at all
        std::string expected;  // "": no status listener line at all
        bool serves;
    } cases[] = {
        {"", "", false},
        {"status_port 0.0.0.0:" + std::to_string(port),
         "** The status on 0.0.0.0:" + std::to_string(port) + " is readable by anyone who can reach that address\n",
         true},
        {"status_port 127.0.0.1:99999", ", the status listener does not start\n", false},
        // An address alone: port 8890 (which something else on this machine may hold).
        {"status_port 127.0.0.1", "127.0.0.1:8890", false},
    };
    for (const auto& c : cases) {
        brix::test::PlixInstance server;
        brix::test::PlixInstanceOptions o;
        o.program = BRIX_CONSOLE_LIB;
        o.pki = pki;
        o.extra_config = c.line + "\n";
        std::string err;
        ASSERT_TRUE(server.start(o, &err)) << err;
        const std::string& out = server.process().output();
        if (!c.expected.empty()) {
            EXPECT_NE(out.find(c.expected), std::string::npos) << c.line << "\n" << out;
        } else {
            EXPECT_EQ(out.find("Status listener"), std::string::npos) << out;
        }
        if (c.serves) {
            EXPECT_EQ(http_get(port, "/metrics").status, 200) << c.line;
        }
        // PLIX serves whatever became of the status listener.
        brix::test::TlsClient alice;
        ASSERT_TRUE(alice.connect(server.port(), pki + "root.pem", pki + "alice.pem", pki + "alicekey.pem", &err))
            << err;
        ASSERT_TRUE(alice.send("BEGIN\r\nGET-VERSION\r\nEND\r\n"));
        EXPECT_EQ(alice.read_reply(20000), "BEGIN \r\n+002 001 0.3\r\nEND\r\n") << c.line;
    }
}

}  // namespace
