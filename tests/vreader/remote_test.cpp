// The library through its PC/SC functions with a serial reader (sesim on a
// pseudo-terminal) and remote readers of a real brixd (I2C slots 1005 and 1006).
// Each test runs in a process of its own (the library state is process-wide).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/plix_instance.h"
#include "tests/support/quiet_peer.h"
#include "tests/support/serial_sesim.h"
#include "tests/support/tls_client.h"
#include "tests/vreader/pty_peer.h"
#include "vreader/vreader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Loads the library with a cardconfig.txt in dir: the reader lines, the CA file ca,
// alice's certificate and key, then the extra setting lines.
void load_readers(const brix::test::TempDir& dir, const std::string& readers, const std::string& pki,
                  const std::string& ca, const std::string& extra) {
    ASSERT_TRUE(dir.write("cardconfig.txt",
                          readers + "ca " + ca + "\ncert " + pki + "alice.pem\nkey " + pki + "alicekey.pem\n" + extra));
    setenv("BRIX_CARDCONFIG", dir.file("cardconfig.txt").c_str(), 1);
    ASSERT_EQ(initlib(), 0);
}

class RemoteReaders : public ::testing::Test {
protected:
    // Reader 1: COM1/card (sesim); reader 2: the brixd SEID 1005; reader 3: an SEID
    // that brixd does not know.
    void start(const std::string& extra_server_config = "") {
        pki_ = brix::test::make_test_pki();
        ASSERT_FALSE(pki_.empty());
        brix::test::PlixInstanceOptions o;
        o.program = BRIXD;
        o.pki = pki_;
        o.server_cert = "server-rsa";
        o.extra_config = extra_server_config;
        std::string err;
        ASSERT_TRUE(server_.start(o, &err)) << err;

        ASSERT_TRUE(dir_.write("sesim.conf", "name card01\ndata 80CA0101 48656C6C6F\n"));
        std::string sesim_output;
        sesim_ = brix::test::start_serial_sesim(SESIM, dir_.file("sesim.conf"), dir_.file("COM1"), &sesim_output);
        ASSERT_TRUE(sesim_) << sesim_output;

        std::string at = "127.0.0.1:" + std::to_string(server_.port());
        setenv("BRIX_PORT_DIR", dir_.dir().c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(load_readers(dir_, "seid COM1/card\nseid " + at + "/1005\nseid " + at + "/77\n", pki_,
                                             pki_ + "root.pem", "password vimbor\n"));
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
        DWORD len = 0;
        ASSERT_EQ(SCardListReaders(ctx_, nullptr, nullptr, &len), SCARD_S_SUCCESS);
        names_.resize(len);
        ASSERT_EQ(SCardListReaders(ctx_, nullptr, names_.data(), &len), SCARD_S_SUCCESS);
    }
    // The name of reader n (1-based) from the listing.
    const char* name(int n) const {
        const char* p = names_.data();
        while (--n > 0) p += std::strlen(p) + 1;
        return p;
    }
    SCARDHANDLE connect(int n, LONG expected = SCARD_S_SUCCESS) {
        SCARDHANDLE h = 77;
        DWORD protocol = 0;
        EXPECT_EQ(SCardConnect(ctx_, name(n), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &protocol), expected)
            << name(n);
        if (expected == SCARD_S_SUCCESS) {
            EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
        }
        return h;
    }
    LONG transmit(SCARDHANDLE h, const Bytes& cmd, Bytes* rsp) {
        uint8_t buf[258];
        DWORD len = sizeof buf;
        LONG rc = SCardTransmit(h, SCARD_PCI_T1, cmd.data(), static_cast<DWORD>(cmd.size()), nullptr, buf, &len);
        rsp->assign(buf, buf + (rc == SCARD_S_SUCCESS ? len : 0));
        return rc;
    }
    // State and ATR as SCardStatus reports them.
    LONG status(SCARDHANDLE h, DWORD* state, std::string* atr) {
        char reader[256];
        DWORD reader_len = sizeof reader, protocol = 0;
        uint8_t bytes[33];
        DWORD atr_len = sizeof bytes;
        *state = 0;
        LONG rc = SCardStatus(h, reader, &reader_len, state, &protocol, bytes, &atr_len);
        atr->assign(reinterpret_cast<char*>(bytes), rc == SCARD_S_SUCCESS ? atr_len : 0);
        return rc;
    }

    std::string pki_;
    brix::test::PlixInstance server_;
    brix::test::TempDir dir_;
    std::unique_ptr<brix::test::Process> sesim_;
    SCARDCONTEXT ctx_ = 0;
    std::vector<char> names_;
};

TEST_F(RemoteReaders, SerialAndRemoteReadersSideBySide) {
    start();
    DWORD state = 0;
    std::string atr;
    EXPECT_EQ(status(1025, &state, &atr), -1);
    EXPECT_EQ(state, 1u) << "not connected yet";

    SCARDHANDLE remote = connect(2);
    EXPECT_EQ(remote, 1025);
    ASSERT_EQ(status(remote, &state, &atr), SCARD_S_SUCCESS);
    EXPECT_EQ(state, DWORD(SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC));
    EXPECT_EQ(atr, std::string("\x3B\x07PLIX002", 9));
    Bytes rsp;
    ASSERT_EQ(transmit(remote, {0x00, 0xA4, 0x04, 0x00, 0x00}, &rsp), SCARD_S_SUCCESS);
    EXPECT_EQ(rsp, (Bytes{0x90, 0x00}));
    EXPECT_TRUE(server_.process().wait_for("i2c005 is powerup (sid=1)", 5000)) << server_.process().output();
    // One connection per reader: connecting again fails and keeps the first.
    EXPECT_EQ(connect(2, -1), 0);
    ASSERT_EQ(transmit(remote, {0x00, 0xA4, 0x04, 0x00, 0x00}, &rsp), SCARD_S_SUCCESS);

    // An SEID the server refuses: the power-on answer is an error, nothing connects.
    EXPECT_EQ(connect(3, -1), 0);
    EXPECT_EQ(status(1026, &state, &atr), -1);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(transmit(1026, {0x00, 0xA4, 0x04, 0x00, 0x00}, &rsp), -1);

    SCARDHANDLE serial = connect(1);
    EXPECT_EQ(serial, 2048);
    ASSERT_EQ(status(serial, &state, &atr), SCARD_S_SUCCESS);
    EXPECT_EQ(atr, std::string("\x3B\x07"
                               "COMX001",
                               9));
    ASSERT_EQ(transmit(serial, {0x80, 0xCA, 0x01, 0x01, 0x00}, &rsp), SCARD_S_SUCCESS);
    EXPECT_EQ(rsp, (Bytes{'H', 'e', 'l', 'l', 'o', 0x90, 0x00}));

    EXPECT_EQ(SCardDisconnect(remote, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(transmit(remote, {0x00, 0xA4, 0x04, 0x00, 0x00}, &rsp), -1);
    EXPECT_TRUE(server_.process().wait_for("1 secure elements has been powered off", 5000));
    // Closing what is closed is no failure; a new connection is a new session.
    EXPECT_EQ(SCardDisconnect(remote, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(connect(2), 1025);
    ASSERT_EQ(transmit(1025, {0x00, 0xA4, 0x04, 0x00, 0x00}, &rsp), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(serial, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(RemoteReaders, AResponseLongerThanTheCallersRoomFails) {
    start();
    SCARDHANDLE remote = connect(2);
    uint8_t buf[2];
    DWORD len = 1;
    const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    EXPECT_EQ(SCardTransmit(remote, SCARD_PCI_T1, select, sizeof select, nullptr, buf, &len), -1);
    len = 2;
    EXPECT_EQ(SCardTransmit(remote, SCARD_PCI_T1, select, sizeof select, nullptr, buf, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(len, 2u);
    // A command that one script cannot carry is refused before it is sent.
    std::vector<uint8_t> huge(1100, 0x11);
    len = 2;
    EXPECT_EQ(SCardTransmit(remote, SCARD_PCI_T1, huge.data(), static_cast<DWORD>(huge.size()), nullptr, buf, &len),
              -1);
    len = 2;
    EXPECT_EQ(SCardTransmit(remote, SCARD_PCI_T1, select, sizeof select, nullptr, buf, &len), SCARD_S_SUCCESS);
}

TEST_F(RemoteReaders, AServerThatWentAwayDisconnectsTheReader) {
    start();
    SCARDHANDLE remote = connect(2);
    server_.stop();
    // The reply fails first (the connection stays); at the latest the next send finds
    // the connection gone, and the reader is then no longer connected.
    Bytes rsp;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(transmit(remote, {0x00, 0xA4, 0x04, 0x00, 0x00}, &rsp), -1);
    DWORD state = 0;
    std::string atr;
    EXPECT_EQ(status(remote, &state, &atr), -1);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(connect(2, -1), 0);
}

long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A remote server that answers late or never ends the one connect or exchange within
// rtimeout; the reader can be connected again afterwards.
TEST(RemoteReaderTimeLimits, AQuietServerEndsOnlyTheCall) {
    using Mode = brix::test::QuietPeer::Mode;
    const std::string pki = brix::test::make_test_pki();
    ASSERT_FALSE(pki.empty());
    brix::test::QuietPeer peer(pki, {Mode::kSilentTcp, Mode::kSilentTls, Mode::kPowerOnOnly, Mode::kAnswerAll});
    brix::test::TempDir dir;
    const std::string name = peer.address() + "/1005";
    ASSERT_NO_FATAL_FAILURE(load_readers(dir, "seid " + name + "\n", pki, pki + "root.pem", "rtimeout 300\n"));
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    auto connect = [&](SCARDHANDLE* h) {
        DWORD protocol = 0;
        return SCardConnect(ctx, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, h, &protocol);
    };
    auto select = [](SCARDHANDLE h, Bytes* rsp) {
        const uint8_t cmd[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        uint8_t buf[258];
        DWORD len = sizeof buf;
        LONG rc = SCardTransmit(h, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, buf, &len);
        rsp->assign(buf, buf + (rc == SCARD_S_SUCCESS ? len : 0));
        return rc;
    };
    SCARDHANDLE h = 0;
    for (const char* what : {"accepts, never speaks TLS", "handshake, then no answer to POWERON"}) {
        SCOPED_TRACE(what);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(connect(&h), -1);
        EXPECT_LT(ms_since(start), 2000);
        EXPECT_EQ(h, 0);
    }
    // Answers POWERON, then no answer to the APDU: the exchange fails in time and the
    // connection is closed (a late answer would pass for the next command's).
    ASSERT_EQ(connect(&h), SCARD_S_SUCCESS);
    EXPECT_EQ(h, 1024);
    Bytes rsp;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(select(h, &rsp), -1);
    EXPECT_LT(ms_since(start), 2000);
    DWORD state = 0, protocol = 0, atr_len = 33;
    uint8_t atr[33];
    EXPECT_EQ(SCardState(h, &state, &protocol, atr, &atr_len), -1);
    EXPECT_EQ(state, 1u);
    // The reader serves the next connection.
    ASSERT_EQ(connect(&h), SCARD_S_SUCCESS);
    ASSERT_EQ(select(h, &rsp), SCARD_S_SUCCESS);
    EXPECT_EQ(rsp, (Bytes{0x90, 0x00}));
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(peer.connections(), 4);
}

// A brixd on the test PKI with this server certificate, on ::1 with ipv6.
void start_brixd(brix::test::PlixInstance* server, const std::string& pki, const std::string& cert, bool ipv6) {
    brix::test::PlixInstanceOptions o;
    o.program = BRIXD;
    o.pki = pki;
    o.server_cert = cert;
    o.ipv6 = ipv6;
    std::string err;
    ASSERT_TRUE(server->start(o, &err)) << err;
}

// A remote reader written with an IPv6 address reaches its server there, and the
// server certificate's IP entry for ::1 names it.
TEST(RemoteReaderIpv6, BracketedAddressInTheReaderName) {
    const std::string pki = brix::test::make_test_pki();
    ASSERT_FALSE(pki.empty());
    brix::test::PlixInstance server;
    ASSERT_NO_FATAL_FAILURE(start_brixd(&server, pki, "server", true));
    brix::test::TempDir dir;
    const std::string name = server.address() + "/1005";
    ASSERT_EQ(name.rfind("[::1]:", 0), 0u);
    ASSERT_NO_FATAL_FAILURE(load_readers(dir, "seid " + name + "\n", pki, pki + "root.pem", "password vimbor\n"));
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(ctx, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &protocol), SCARD_S_SUCCESS);
    const uint8_t cmd[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    uint8_t buf[258];
    DWORD len = sizeof buf;
    ASSERT_EQ(SCardTransmit(h, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, buf, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x90, 0x00}));
    EXPECT_EQ(SCardDisconnect(h, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    EXPECT_TRUE(server.process().wait_for("i2c005 is powerup", 5000)) << server.process().output();
}

// A remote reader that cannot connect says why in one line on stderr that names the
// reader (host:port/SEID), never the pass phrase; docs/reader-library.md's kind of reader, an
// address whose server certificate names it only in the common name, connects.
TEST(RemoteReaderDiagnostics, AFailedConnectSaysWhy) {
    using Mode = brix::test::QuietPeer::Mode;
    const std::string pki = brix::test::make_test_pki();
    ASSERT_FALSE(pki.empty());
    brix::test::PlixInstance server;
    // CN 127.0.0.1, no subject alternative names.
    ASSERT_NO_FATAL_FAILURE(start_brixd(&server, pki, "host-cn-ip", false));
    brix::test::QuietPeer peer(pki, {Mode::kSilentTcp, Mode::kSilentTls});
    const std::string brixd = "127.0.0.1:" + std::to_string(server.port());
    const std::string closed = "127.0.0.1:" + std::to_string(brix::test::free_port());
    const std::string root = pki + "root.pem";
    const std::string rogue = pki + "rogue.pem";
    struct Case {
        const char* what;
        std::string reader;
        std::string ca;
        std::string why;  // the start of the reason; empty: connects, nothing printed
    };
    const Case cases[] = {
        {"address named by the common name only", brixd + "/1005", root, ""},
        {"server certificate of an unknown CA", brixd + "/1005", rogue, "server certificate not accepted: "},
        {"host name mismatch", "localhost:" + std::to_string(server.port()) + "/1005", root,
         "host name mismatch: the server certificate does not name localhost"},
        {"connection refused", closed + "/1005", root, "connection refused"},
        {"accepts, never speaks TLS", peer.address() + "/1005", root,
         "timeout: no TLS handshake within 300 ms (rtimeout)"},
        {"no answer to the power-on", peer.address() + "/1005", root,
         "timeout: no answer to the power-on within 300 ms (rtimeout)"},
        {"the server refuses the SEID", brixd + "/77", root,
         "the server refused the power-on: -408 001 POWERON invalid SEID (77)"},
    };
    brix::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(
            load_readers(dir, "seid " + c.reader + "\n", pki, c.ca, "password vimbor\nrtimeout 300\n"));
        SCARDCONTEXT ctx = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
        SCARDHANDLE h = 0;
        DWORD protocol = 0;
        ::testing::internal::CaptureStderr();
        LONG rc = SCardConnect(ctx, c.reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &protocol);
        std::string printed = ::testing::internal::GetCapturedStderr();
        if (c.why.empty()) {
            EXPECT_EQ(rc, SCARD_S_SUCCESS);
            EXPECT_EQ(printed, "");
            EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        } else {
            EXPECT_EQ(rc, -1);
            const std::string start = "remote reader " + c.reader + ": connect failed: " + c.why;
            EXPECT_EQ(printed.compare(0, start.size(), start), 0) << printed;
            EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
            EXPECT_EQ(printed.find("vimbor"), std::string::npos) << printed;
        }
    }
    EXPECT_EQ(peer.connections(), 2);
}

}  // namespace
