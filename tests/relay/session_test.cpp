// Whole relay sessions over loopback TCP: the core's slot layer on a fake PC/SC reader
// whose card is sesim's engine with its TLS application.
#include "relay/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "common/hex.h"
#include "core/reader.h"
#include "core/server_state.h"
#include "platform/net.h"
#include "relay/se_exchange.h"
#include "relay/sni.h"
#include "sesim/config.h"
#include "sesim/engine.h"
#include "tests/core/core_fixture.h"
#include "tests/relay/tls_client.h"

using brix::test::Bytes;

namespace {

const char kAid[] = "A000000001544C53";
const char kPsk[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
// The expected output and the log file name spell this number out as 21, so they have to change
// with it.
constexpr int kSid = 21;

Bytes hex(const std::string& t) {
    Bytes b(t.size());
    b.resize(brix::hex_to_bytes(t, b.data(), b.size()));
    return b;
}

class RelaySessionTest : public testing::Test {
protected:
    // Builds one complete round: card, reader, server state, listener, then the capture of stdout.
    // The sen and aid arguments change only what the slot claims; the card itself keeps tls01 and
    // kAid, which lets a test make the two disagree. RoutingRefusals calls it once per case.
    void start(const std::string& config = "", const std::string& sen = "tls01", const std::string& aid = kAid) {
        sesim::Config cfg;
        std::string err;
        ASSERT_TRUE(sesim::parse_config_text(std::string("name tls01\ntls_applet ") + kAid + "\ntls_psk " + kPsk,
                                             "test", &cfg, &err));
        ASSERT_TRUE(sesim::finish_config(&cfg, &err));
        card_ = std::make_shared<sesim::Engine>(cfg.card);
        card_->power_on();
        brix::test::FakeReader r;
        r.name = "Card Reader 0";
        // The reader's function gets its own reference to the engine, so the card lives as long as
        // the reader uses it, even after card_ is replaced by a later start().
        auto card = card_;
        r.answer = [card](const Bytes& cmd) { return card->transmit(cmd); };
        brix::test::reset_fake_readers({r});
        st_ = brix::test::load_and_enumerate(
            dir_, {{"config.txt",
                    "enable_plix no\nplix_verbose yes\ndouble_wait_time 0\nclose_session_delay 0\n"
                    "trace_dir " +
                        dir_.path() + "\n" + config}});
        // The slot's name and AID are set directly in the table, after loading, in place of a SEN
        // file. sen_len counts the name without its closing zero and has to agree with it.
        brix::Slot& s = st_->slot_table.at(0);
        std::snprintf(s.sen, sizeof s.sen, "%s", sen.c_str());
        s.sen_len = static_cast<int32_t>(sen.size());
        std::snprintf(s.aid, sizeof s.aid, "%s", aid.c_str());
        brix::NetAddress addr;
        // Port 0 lets the system choose a free port; getsockname below reads back which one, for
        // connect_client().
        ASSERT_TRUE(brix::parse_host_port("127.0.0.1:0", &addr));
        listener_ = brix::listen_tcp(addr, 4);
        ASSERT_TRUE(listener_.valid());
        socklen_t len = sizeof addr_;
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr_), &len);
        // GoogleTest allows one capture of stdout at a time, so capturing_ records whether it is
        // still open. TearDown() then closes it for a test that left before finish().
        testing::internal::CaptureStdout();
        capturing_ = true;
    }
    void TearDown() override {
        // The join comes first because the session thread uses st_ and result_, and because
        // destroying a std::thread that is still joinable ends the process.
        if (session_.joinable()) session_.join();
        if (capturing_) testing::internal::GetCapturedStdout();
        brix::slot_release_session(*st_, kSid);
    }
    // Connects a client and runs the relay session for it on a thread. A buffer size
    // above 0 is set as the client's receive buffer and the session's send buffer, so
    // that few unread bytes fill the way from the relay to the client.
    brix::UniqueFd connect_client(int buffer = 0) {
        brix::UniqueFd c(socket(AF_INET, SOCK_STREAM, 0));
        // The receive buffer is set before connect, since TCP settles its window scaling while the
        // connection is set up.
        if (buffer > 0) setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        // The listener's queue completes the connection, so one thread can connect first and
        // accept afterwards.
        EXPECT_EQ(connect(c.get(), reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(c.get(), reinterpret_cast<sockaddr*>(&local), &len);
        client_port_ = ntohs(local.sin_port);
        int fd = accept(listener_.get(), nullptr, nullptr);
        if (buffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        // The thread closes its descriptor after the session has returned, and that close is what
        // the client sees as the end. result_ may be read only after the join in finish().
        session_ = std::thread([this, fd] {
            result_ = brix::relay_session_run(*st_, fd, kSid);
            close(fd);
        });
        timeval tv{10, 0};
        setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return c;
    }
    // Waits for the end of the session; returns what it printed.
    std::string finish() {
        // Joining first makes sure that the whole output of the session is in the capture before
        // it is taken.
        session_.join();
        capturing_ = false;
        return testing::internal::GetCapturedStdout();
    }
    brix::test::ClientOptions client(const std::string& name = "tls01") {
        brix::test::ClientOptions o;
        o.server_name = name;
        o.psk = hex(kPsk);
        return o;
    }
    // The hello with one more extension of this type, in the form of a server_name,
    // behind the others.
    static Bytes with_name_extension(Bytes hello, uint16_t type, const std::string& name) {
        // Record header, handshake header, version and random come to 43 bytes, which is the place
        // of the session id's length. The next three lines step over session id, cipher suites and
        // compression methods, each by its own length field, and leave at on the length of the
        // extensions.
        size_t at = 5 + 4 + 2 + 32;
        at += 1 + hello[at];
        at += 2 + (hello[at] << 8 | hello[at + 1]);
        at += 1 + hello[at];
        const size_t n = name.size();
        // For the name tls01, n is 5: the extension length is 10, the list length 8, the name type
        // 0 and the name length 5. That is 9 bytes in front of the name, 14 in all.
        Bytes ext = {static_cast<uint8_t>(type >> 8),
                     static_cast<uint8_t>(type),
                     static_cast<uint8_t>((n + 5) >> 8),
                     static_cast<uint8_t>(n + 5),
                     static_cast<uint8_t>((n + 3) >> 8),
                     static_cast<uint8_t>(n + 3),
                     0x00,
                     static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)};
        ext.insert(ext.end(), name.begin(), name.end());
        // Adds the size of the extension to a two-byte length, high byte first: 00 FA grows by 14
        // to 01 08.
        auto grow = [&](size_t pos, size_t bytes) {
            size_t v = (hello[pos] << 8 | hello[pos + 1]) + ext.size();
            for (size_t i = 0; i < bytes; ++i) hello[pos + bytes - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
        };
        grow(3, 2);   // record length
        grow(7, 2);   // handshake length, whose high byte stays 0
        grow(at, 2);  // extensions length
        // The extensions are the last field of a hello, so appending at the end puts the new one
        // inside their list.
        hello.insert(hello.end(), ext.begin(), ext.end());
        return hello;
    }
    // Only an orderly close with nothing left to read counts. A waiting byte, a reset or the 10
    // second timeout gives false.
    static bool closed_by_peer(int fd) {
        char b;
        return recv(fd, &b, 1, 0) == 0;
    }

    brix::test::TempDir dir_;
    std::unique_ptr<brix::ServerState> st_;
    std::shared_ptr<sesim::Engine> card_;
    brix::UniqueFd listener_;
    sockaddr_in addr_{};
    std::thread session_;
    int client_port_ = 0;  // the port the last client connected from
    // Starts at a value no test expects, so a session that never ran is not taken for one that
    // returned 0.
    int result_ = -100;
    bool capturing_ = false;
};

TEST_F(RelaySessionTest, EchoThroughTheRelayThenTheElementCloses) {
    start();
    brix::UniqueFd fd = connect_client();
    brix::test::Tls13Client c(client(), fd.get());
    ASSERT_EQ(c.handshake(), 1);
    ASSERT_TRUE(c.write("ping\r\n"));
    EXPECT_EQ(c.read(), "ping\r\n");
    ASSERT_TRUE(c.write("?0A\r\n"));
    EXPECT_EQ(c.read().size(), 132u);
    // 0 means the client's close_notify is sent and the other side's has not been seen yet.
    EXPECT_EQ(SSL_shutdown(c.ssl()), 0);
    EXPECT_EQ(SSL_shutdown(c.ssl()), 1);  // the element's close_notify came back
    std::string out = finish();
    EXPECT_EQ(result_, 0);

    // Prepared in order: SELECT of the slot's AID, then the application reset.
    const auto& cmds = brix::test::fake_reader(0).commands;
    // The count is asserted first because the next checks index into the commands.
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(brix::bytes_to_hex(cmds[0].data(), cmds[0].size()), std::string("00A4040008") + kAid);
    EXPECT_EQ(brix::bytes_to_hex(cmds[1].data(), cmds[1].size()), "00D8000000");

    for (const char* line :
         {"ServerName is tls01\n", "SEN is tls01\n", "powerup aid= 0 sid= 21\n", "tls01 TLS in use (sid=21)\n",
          "TLS in use by tls01\n", "tls01 TLS close (sid=21)\n", "tls01 TLS closed by SE\n", "bytes received\n",
          "bytes sent\n", "End of session (sid=21), 1 secure elements has been powered off\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // The refused sessions in RoutingRefusals do print this line; one that got its slot must not.
    EXPECT_EQ(out.find("double use wait"), std::string::npos);
    // After the session the slot is free again in every respect: no power, no owner, and -1 as its
    // kstate.
    EXPECT_EQ(st_->slot_table.at(0).powered, 0);
    EXPECT_EQ(st_->slot_table.at(0).owner, -1);
    EXPECT_EQ(brix::kstate_get(*st_, 0), -1);

    std::string log = dir_.read("sorvane_log_21.txt");
    size_t cut = log.find("\r\n");
    ASSERT_NE(cut, std::string::npos) << log;
    // The log must hold exactly two lines, each ended by CR LF: the connection and the end of the
    // session.
    std::string first = log.substr(0, cut), second = log.substr(cut + 2);
    int d, mo, y, h, mi, sec, port, client_port = 0, used = 0;
    // The 8 counts the numbers converted; %n is not among them. It stores how far the match got,
    // and comparing that with the length shows that nothing follows the port.
    EXPECT_EQ(std::sscanf(first.c_str(),
                          "(%2d/%2d/%4d %2d:%2d:%2d) Client (127.0.0.1:%d) is connected (sid=21) from 127.0.0.1:%d%n",
                          &d, &mo, &y, &h, &mi, &sec, &port, &client_port, &used),
              8);
    EXPECT_EQ(client_port, client_port_);
    EXPECT_EQ(static_cast<size_t>(used), first.size()) << first;
    // %2d also accepts blanks and single digits, so the 21 characters of the time stamp are
    // checked apart: first which characters occur, then that the slashes and the blank are at 3, 6
    // and 11.
    EXPECT_EQ(first.substr(0, 21).find_first_not_of("(0123456789/ :)"), std::string::npos) << first;
    EXPECT_EQ(first.substr(3, 1) + first.substr(6, 1) + first.substr(11, 1), "// ");
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second.substr(second.size() - 2), "\r\n");
    second.resize(second.size() - 2);
    // used goes back to 0 because sscanf writes it only if the whole text in front of %n matched.
    // The return value would not show a difference after the last number.
    used = 0;
    std::sscanf(second.c_str(),
                "(%2d/%2d/%4d %2d:%2d:%2d) End of session (sid=21), 1 secure elements has been powered off%n", &d, &mo,
                &y, &h, &mi, &sec, &used);
    EXPECT_EQ(static_cast<size_t>(used), second.size()) << second;
}

TEST_F(RelaySessionTest, ClientThatVanishesLeavesNoPoweredSlot) {
    start();
    brix::UniqueFd fd = connect_client();
    {
        brix::test::Tls13Client c(client(), fd.get());
        ASSERT_EQ(c.handshake(), 1);
    }
    // The socket closes without a TLS shutdown. The session then returns 1, where the one closed
    // by the element returned 0, but the slot must be powered off all the same.
    fd.reset();
    std::string out = finish();
    EXPECT_EQ(result_, 1);
    EXPECT_NE(out.find("1 secure elements has been powered off"), std::string::npos) << out;
    EXPECT_EQ(st_->slot_table.at(0).powered, 0);
}

// Each case gets a fresh card, state and listener, sends one hello and must be closed without a
// slot being powered for it. The slot's owner and power must stay as they were before.
TEST_F(RelaySessionTest, RoutingRefusals) {
    struct Case {
        const char* what;
        std::string sen, aid, sni;
        int owner;
        const char* message;                // on the session console; nullptr: none expected
        bool logged = false;                // a log file only once the hello named a slot
        const char* second_name = nullptr;  // a second server_name extension naming it
    } cases[] = {
        {"a hello that names two servers", "tls01", kAid, "nobody", -1, "No ServerName...", false, "tls01"},
        {"a hello that names one server twice", "tls01", kAid, "tls01", -1, "No ServerName...", false, "tls01"},
        {"no slot with that name", "tls01", kAid, "nobody", -1, nullptr},
        {"names differ in case", "TLS01", kAid, "tls01", -1, nullptr},
        {"two-character AID disables", "tls01", "AB", "tls01", -1, "Secure Element disable\n", true},
        {"slot owned by another session", "tls01", kAid, "tls01", 99, "lock error\n", true},
        {"no server name", "tls01", kAid, "", -1, "No ServerName..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The directory is shared by all cases, so a log left by an earlier one would spoil the
        // check of c.logged.
        unlink((dir_.path() + "sorvane_log_21.txt").c_str());
        start("", c.sen, c.aid);
        if (c.owner >= 0) {
            // Another session takes the slot first; the relay must neither use it nor release it.
            ASSERT_EQ(brix::slot_power_on(*st_, 0, c.owner), brix::PowerOnResult::kPoweredOn);
        }
        brix::UniqueFd fd = connect_client();
        Bytes hello = brix::test::client_hello(client(c.sni));
        if (c.second_name) {
            // The same hello with an extension of another type still routes.
            char name[brix::kServerNameRoom];
            Bytes other = with_name_extension(hello, 0x7A7A, c.second_name);
            // Parsing still gives the length of the first name, which shows that the added
            // extension is well formed. The refusal below therefore comes from the repeated type 0
            // alone.
            ASSERT_EQ(brix::parse_client_hello_sni(other.data(), other.size(), name), static_cast<int>(c.sni.size()));
            hello = with_name_extension(hello, 0x0000, c.second_name);
        }
        ASSERT_EQ(send(fd.get(), hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
        EXPECT_TRUE(closed_by_peer(fd.get()));
        // Needed in each round: assigning a new thread to session_ while the old one is joinable
        // ends the process, and the next start() opens a new capture.
        std::string out = finish();
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        EXPECT_NE(out.find("End of session (sid=21), 0 secure elements has been powered off\n"), std::string::npos);
        EXPECT_NE(out.find("sid= 21, double use wait 0\n"), std::string::npos);
        EXPECT_EQ(dir_.exists("sorvane_log_21.txt"), c.logged);
        if (c.logged) {
            EXPECT_NE(dir_.read("sorvane_log_21.txt").find(" is connected (sid=21) from 127.0.0.1:"),
                      std::string::npos);
        }
        EXPECT_EQ(st_->slot_table.at(0).owner, c.owner);  // untouched by the refused session
        EXPECT_EQ(st_->slot_table.at(0).powered, c.owner >= 0 ? 1 : 0);
        brix::slot_release_session(*st_, c.owner);
        listener_.reset();
    }
}

// The hello limit is 1200 ms and the lifetime 60 s, so only the first can end this session in
// time. The lower bound of 1000 ms allows for the clock being started after the connection. The
// upper one stays well below the client's own 10 second receive limit.
TEST_F(RelaySessionTest, SilentClientIsDroppedAfterTheHelloTime) {
    start("server_cnx_timeout2 1200\nserver_timeout2 60000\n");
    brix::UniqueFd fd = connect_client();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_by_peer(fd.get()));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::string out = finish();
    EXPECT_NE(out.find("Timeout (sid=21)\n"), std::string::npos) << out;
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 4000);
}

// The limits are the other way round here: the hello has long been accepted, so only the lifetime
// of 1500 ms can end the session. The handshake has to fit into that time as well.
TEST_F(RelaySessionTest, WorkingSessionEndsAtItsLifetime) {
    start("server_cnx_timeout2 60000\nserver_timeout2 1500\n");
    brix::UniqueFd fd = connect_client();
    brix::test::Tls13Client c(client(), fd.get());
    ASSERT_EQ(c.handshake(), 1);
    EXPECT_TRUE(closed_by_peer(fd.get()));
    std::string out = finish();
    EXPECT_NE(out.find("Timeout (sid=21)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 secure elements has been powered off"), std::string::npos);
    EXPECT_EQ(st_->slot_table.at(0).powered, 0);
}

TEST_F(RelaySessionTest, OversizedRecordHeaderEndsTheSessionBeforeItsBody) {
    start();
    brix::UniqueFd fd = connect_client();
    // Only the header is sent. A relay that waited for the body would leave the client to its
    // receive timeout, and closed_by_peer() would be false.
    const uint8_t header[] = {0x16, 0x03, 0x01, 0x0F, 0xFB};  // 4091 body bytes announced
    ASSERT_EQ(send(fd.get(), header, sizeof header, 0), 5);
    EXPECT_TRUE(closed_by_peer(fd.get()));
    finish();
    EXPECT_EQ(result_, 0);
    EXPECT_TRUE(brix::test::fake_reader(0).commands.empty());
}

// The client writes and never reads. The echoes fill the small buffers, the relay blocks in its
// send and stops reading, and then the client's writes block too. The lifetime must end the
// session even from inside that send.
TEST_F(RelaySessionTest, ClientThatNeverReadsIsDroppedAtTheLifetime) {
    start("server_cnx_timeout2 60000\nserver_timeout2 2500\n");
    brix::UniqueFd fd = connect_client(4096);
    brix::test::Tls13Client c(client(), fd.get());
    ASSERT_EQ(c.handshake(), 1);
    // Writes give up once the relay no longer reads: it is then stuck sending answers.
    timeval tv{0, 200000};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string big = std::string(3000, 'x') + "\r\n";  // echoed whole by the element
    auto t0 = std::chrono::steady_clock::now();
    // Ends at the first write that fails after 200 ms without progress; 5000 rounds are only a
    // ceiling.
    for (int i = 0; i < 5000 && c.write(big); ++i) {
    }
    auto ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    // The writes must have stopped well before the lifetime of 2500 ms. Otherwise they may have
    // failed because the session was already over, and the test would show nothing.
    EXPECT_LT(ms(), 2000) << "the relay kept reading: the test did not block its sends";
    // The owner going back to -1 is the sign that the session let go. It is polled with the
    // client's socket still open, so the client closing cannot be the cause.
    bool freed = false;
    while (!(freed = brix::slot_owner_glance(st_->slot_table.at(0)) == -1) && ms() < 6000) usleep(50000);
    // A session stuck in its send would never end: the reset lets it go.
    if (!freed) fd.reset();
    // This joins the thread, so it has to come after the reset above; with a session still stuck
    // in its send it would wait without end.
    std::string out = finish();
    EXPECT_TRUE(freed) << out;
    EXPECT_NE(out.find("Timeout (sid=21)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 secure elements has been powered off"), std::string::npos) << out;
    EXPECT_EQ(st_->slot_table.at(0).powered, 0);
}

}  // namespace
