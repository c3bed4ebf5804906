// The status outputs over the core with fake readers: hostile names stay inert in every
// format, the counters follow the exchanges, a slot in the middle of an exchange is not
// waited for, and HTTP requests other than a plain GET or HEAD get no further. The
// listener's connections are held by real clients on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "core/reader.h"
#include "core/server_state.h"
#include "status/http_listener.h"
#include "status/outputs.h"
#include "status/status_server.h"
#include "status/text_escape.h"
#include "tests/core/core_fixture.h"
#include "tests/status/status_support.h"

namespace {

using brix::test::probe;
using brix::test::value_of;

TEST(StatusText, HostileTextIsMadeInertForEachFormat) {
    struct Case {
        const char* in;
        const char* html;
        const char* json;
        const char* label;
    } cases[] = {
        {"<script>\"'&", "&lt;script&gt;&quot;&#39;&amp;", "\"\\u003cscript\\u003e\\\"'\\u0026\"", "<script>\\\"'&"},
        {"a\\b", "a\\b", "\"a\\\\b\"", "a\\\\b"},
        {"line\nbreak\ttab\x01\x7f", "line?break?tab??", "\"line?break?tab??\"", "line?break?tab??"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"",
         "caf\xc3\xa9 \xe2\x82\xac"},
        // Bytes that are no UTF-8: lone, overlong, a surrogate, cut short, a C1 control.
        {"\xff\xfe", "??", "\"??\"", "??"},
        {"\xc0\xaf", "??", "\"??\"", "??"},
        {"\xed\xa0\x80", "???", "\"???\"", "???"},
        {"ab\xe2\x82", "ab??", "\"ab??\"", "ab??"},
        {"\xc2\x85", "??", "\"??\"", "??"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(brix::html_escaped(c.in), c.html) << c.in;
        EXPECT_EQ(brix::json_quoted(c.in), c.json) << c.in;
        EXPECT_EQ(brix::label_escaped(c.in), c.label) << c.in;
    }
}

class StatusSnapshot : public testing::Test {
protected:
    void start(std::vector<brix::test::FakeReader> readers) {
        brix::test::reset_fake_readers(std::move(readers));
        st_ = brix::test::load_and_enumerate(dir_, {{"config.txt", "reader_verbose no\n"}});
        testing::internal::CaptureStdout();
        brix::identify_all_slots(*st_);
        testing::internal::GetCapturedStdout();
    }
    brix::test::TempDir dir_;
    std::unique_ptr<brix::ServerState> st_;
};

// A reader name and a SEN (the ATR's historical bytes) written to break out of a label,
// a JSON string and the page.
TEST_F(StatusSnapshot, HostileNamesReachEveryFormatInert) {
    const std::string name = "Rdr \"q\" \\ <b>x</b>\n\xff";
    const std::string sen = "<i>'&\"";
    std::vector<brix::test::FakeReader> readers(1);
    readers[0].name = name;
    readers[0].atr = {0x3B, static_cast<uint8_t>(sen.size())};
    readers[0].atr.insert(readers[0].atr.end(), sen.begin(), sen.end());
    start(std::move(readers));
    const brix::BankSnapshot bank = brix::bank_snapshot(*st_);
    ASSERT_EQ(bank.slots.size(), 1u);
    ASSERT_EQ(bank.slots[0].sen, sen);

    std::set<std::string> lines;
    ASSERT_TRUE(probe("metrics", brix::metrics_text(bank), &lines)) << *lines.begin();
    EXPECT_EQ(value_of(lines, "brix_slot_info{reader=Rdr \"q\" \\ <b>x</b>??,sen=<i>'&\",slot=0}"), "1");
    EXPECT_EQ(value_of(lines, "brix_slot_powered{slot=0}"), "0");

    ASSERT_TRUE(probe("json", brix::status_json(bank), &lines)) << *lines.begin();
    EXPECT_EQ(value_of(lines, "slots.0.reader"), "\"Rdr \\\"q\\\" \\\\ <b>x</b>??\"");
    EXPECT_EQ(value_of(lines, "slots.0.sen"), "\"<i>'&\\\"\"");

    const std::string page = brix::status_page(bank);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_NE(page.find("Rdr &quot;q&quot; \\ &lt;b&gt;x&lt;/b&gt;??"), std::string::npos);
    EXPECT_NE(page.find("&lt;i&gt;&#39;&amp;&quot;"), std::string::npos);
}

TEST_F(StatusSnapshot, CountersFollowTheExchanges) {
    std::vector<brix::test::FakeReader> readers(2);
    readers[0].name = "A";
    readers[1].name = "B";
    start(std::move(readers));
    const int reader = st_->slot_table.usable(0);
    ASSERT_EQ(brix::slot_power_on(*st_, reader, 7), brix::PowerOnResult::kPoweredOn);
    uint8_t cmd[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    uint8_t rsp[260];
    size_t len = sizeof rsp;
    ASSERT_EQ(brix::slot_transmit(*st_, reader, cmd, sizeof cmd, rsp, &len, nullptr, nullptr, 7),
              brix::TransmitResult::kAnswered);

    brix::BankSnapshot bank = brix::bank_snapshot(*st_);
    ASSERT_EQ(bank.slots.size(), 2u);
    EXPECT_TRUE(bank.slots[0].powered);
    EXPECT_EQ(bank.slots[0].owner, 7);
    EXPECT_EQ(bank.slots[0].power_ons, 1u);
    EXPECT_EQ(bank.slots[0].apdus, 1u);
    EXPECT_EQ(bank.slots[0].apdu_errors, 0u);
    EXPECT_GT(bank.slots[0].power_on_time, 0);
    EXPECT_FALSE(bank.slots[1].powered);
    EXPECT_EQ(bank.slots[1].owner, -1);
    EXPECT_EQ(bank.slots[1].apdus, 0u);

    // A reader that stops answering: counted, and the slot is no longer powered.
    brix::test::fake_reader(0).fail_transmit = true;
    len = sizeof rsp;
    EXPECT_NE(brix::slot_transmit(*st_, reader, cmd, sizeof cmd, rsp, &len, nullptr, nullptr, 7),
              brix::TransmitResult::kAnswered);
    bank = brix::bank_snapshot(*st_);
    EXPECT_EQ(bank.slots[0].apdus, 2u);
    EXPECT_EQ(bank.slots[0].apdu_errors, 1u);
    EXPECT_FALSE(bank.slots[0].powered);
    EXPECT_EQ(bank.slots[0].owner, 7);

    EXPECT_EQ(brix::slot_release_session(*st_, 7), 1);
    bank = brix::bank_snapshot(*st_);
    EXPECT_EQ(bank.slots[0].owner, -1);
    EXPECT_EQ(bank.slots[0].power_ons, 1u);
}

// A slot whose lock an exchange holds is shown from what is known without waiting: its
// owner, and powered while it has one.
TEST_F(StatusSnapshot, ASlotInAnExchangeIsNotWaitedFor) {
    std::vector<brix::test::FakeReader> readers(1);
    readers[0].name = "A";
    start(std::move(readers));
    const int reader = st_->slot_table.usable(0);
    ASSERT_EQ(brix::slot_power_on(*st_, reader, 3), brix::PowerOnResult::kPoweredOn);
    ASSERT_EQ(brix::bank_snapshot(*st_).slots[0].atr_hex, "3B024142");

    std::atomic<bool> held{false}, release{false};
    std::thread exchange([&] {
        brix::slot_with_lock(*st_, reader, [&](brix::Slot&) {
            held = true;
            while (!release) std::this_thread::yield();
        });
    });
    while (!held) std::this_thread::yield();
    const brix::BankSnapshot bank = brix::bank_snapshot(*st_);
    release = true;
    exchange.join();
    ASSERT_EQ(bank.slots.size(), 1u);
    EXPECT_TRUE(bank.slots[0].powered);
    EXPECT_EQ(bank.slots[0].owner, 3);
    EXPECT_EQ(bank.slots[0].atr_hex, "3B024142");
    brix::slot_release_session(*st_, 3);
}

// Only GET and HEAD of the three documents are served; everything else is answered
// without a body being read, and a malformed request is refused.
TEST(StatusHttp, OnlyPlainReadsAreServed) {
    const std::string host = "Host: x\r\n";
    struct Case {
        std::string head;
        int status;
        const char* body_starts;  // nullptr: no body
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\n" + host + "\r\n", 200, "# HELP brix_build_info"},
        {"GET /status.json HTTP/1.1\r\n" + host + "\r\n", 200, "{\"version\":"},
        {"GET / HTTP/1.1\r\n" + host + "\r\n", 200, "<!DOCTYPE html>"},
        {"GET /metrics?debug=1 HTTP/1.1\r\n" + host + "\r\n", 200, "# HELP"},
        {"HEAD /metrics HTTP/1.1\r\n" + host + "\r\n", 200, nullptr},
        {"GET /metrics HTTP/1.1\r\n" + host + "Range: bytes=0-1,0-1,0-1\r\n\r\n", 200, "# HELP"},
        {"GET /metrics HTTP/1.1\r\n" + host + "Expect: 100-continue\r\n\r\n", 100, nullptr},
        {"POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\n", 405, "Only GET and HEAD"},
        {"POST / HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 999999999\r\n\r\n", 405,
         "Only GET and HEAD"},
        {"PUT /status.json HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n", 405, "Only GET and HEAD"},
        {"DELETE / HTTP/1.1\r\n" + host + "\r\n", 405, "Only GET and HEAD"},
        {"OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 405, "Only GET and HEAD"},
        {"PATCH /metrics HTTP/1.1\r\n" + host + "\r\n", 405, "Only GET and HEAD"},
        {"GET /nothing HTTP/1.1\r\n" + host + "\r\n", 404, "404"},
        {"GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404, "404"},
        {"GET /metrics\r\n\r\n", 400, "400"},
        {"garbage\r\n\r\n", 400, "400"},
        {std::string("GET /metrics HTTP/1.1\r\nX: \0\x01\r\n\r\n", 33), 200, "# HELP"},
        // A header line without a colon is passed over.
        {"GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n", 200, "# HELP"},
    };
    auto state = std::make_unique<brix::ServerState>();
    for (const Case& c : cases) {
        const std::string answer = brix::status_http_answer(*state, c.head, "127.0.0.1", 1);
        ASSERT_EQ(answer.compare(0, 9, "HTTP/1.1 "), 0) << c.head;
        EXPECT_EQ(std::atoi(answer.c_str() + 9), c.status) << c.head << answer.substr(0, 200);
        size_t end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.head;
        if (c.status == 100) continue;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.head;
        const std::string body = answer.substr(end + 4);
        if (c.body_starts) {
            EXPECT_EQ(body.compare(0, std::strlen(c.body_starts), c.body_starts), 0) << c.head << body.substr(0, 200);
        } else {
            EXPECT_EQ(body, "") << c.head;
        }
        if (c.status == 405) {
            EXPECT_NE(answer.find("Allow: GET, HEAD\r\n"), std::string::npos) << c.head;
        }
    }
}

// A TCP connection to 127.0.0.1:port from the loopback address `from`, whose receives
// give up after 5 s; invalid on failure.
brix::UniqueFd connect_from(const char* from, int port) {
    brix::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return brix::UniqueFd();
    timeval tv{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

const char kRequest[] = "GET / HTTP/1.1\r\n\r\n";
const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";

// Sends a whole request and reads its answer, without closing: the listener then only
// lingers on the connection.
bool ask(int fd) {
    if (!brix::send_all(fd, kRequest, sizeof kRequest - 1)) return false;
    std::string got;
    char b[256];
    while (got.size() < sizeof kAnswer - 1) {
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        got.append(b, static_cast<size_t>(n));
    }
    return got == kAnswer;
}

// True when the listener closes the connection (rather than the receive timing out).
bool closed_by_listener(int fd) {
    char b;
    return recv(fd, &b, 1, 0) == 0;
}

// Still open: nothing to read, and no end of the stream.
bool still_open(int fd) {
    char b;
    return recv(fd, &b, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Clients that take their answer and never close fill every place: a poller that comes
// then is served all the same, at the cost of a lingering one. One client address holds
// at most its share: its newcomers take the places of its own connections.
TEST(HttpListener, LingeringClientsCannotCrowdOutPollers) {
    brix::NetAddress addr;
    ASSERT_TRUE(brix::parse_host_port("127.0.0.1:0", &addr));
    brix::UniqueFd listening = brix::listen_tcp(addr, SOMAXCONN);
    ASSERT_TRUE(listening.valid());
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(listening.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    const int listen_port = ntohs(bound.sin_port);
    brix::HttpLimits limits;
    limits.max_connections = 8;
    limits.max_per_address = 3;
    // Long enough that nothing ends by its time while the test runs.
    limits.head_ms = limits.write_ms = limits.linger_ms = 60000;
    brix::HttpListener listener;
    ASSERT_TRUE(listener.start(
        std::move(listening), [](const std::string&, const std::string&, int) { return std::string(kAnswer); },
        limits));

    // 8 lingering connections from four addresses: every place is taken.
    std::vector<brix::UniqueFd> lingering;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        for (int k = 0; k < 2; ++k) {
            lingering.push_back(connect_from(from, listen_port));
            ASSERT_TRUE(lingering.back().valid());
            ASSERT_TRUE(ask(lingering.back().get())) << from;
        }
    for (int k = 0; k < 3; ++k) {
        brix::UniqueFd poller = connect_from("127.0.0.1", listen_port);
        ASSERT_TRUE(poller.valid());
        EXPECT_TRUE(ask(poller.get())) << k;
    }

    // A client address whose three places still wait for their request heads: a fourth
    // connection takes the place of its own oldest, not of another client's.
    std::vector<brix::UniqueFd> idle;
    for (int k = 0; k < 4; ++k) {
        idle.push_back(connect_from("127.0.0.6", listen_port));
        ASSERT_TRUE(idle.back().valid());
    }
    EXPECT_TRUE(closed_by_listener(idle[0].get()));
    for (int k = 1; k < 4; ++k) EXPECT_TRUE(still_open(idle[k].get())) << k;
    brix::UniqueFd poller = connect_from("127.0.0.1", listen_port);
    ASSERT_TRUE(poller.valid());
    EXPECT_TRUE(ask(poller.get()));
    for (int k = 1; k < 4; ++k) EXPECT_TRUE(still_open(idle[k].get())) << k;

    // A poller whose earlier connections still linger: each new request is served.
    for (int k = 0; k < 5; ++k) {
        lingering.push_back(connect_from("127.0.0.7", listen_port));
        ASSERT_TRUE(lingering.back().valid());
        EXPECT_TRUE(ask(lingering.back().get())) << k;
    }
    listener.stop();
}

}  // namespace
