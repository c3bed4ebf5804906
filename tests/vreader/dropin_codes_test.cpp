// The drop-in (pcsc-dropin/libpcsclite.so.1) called as pcsc-lite's programs call it:
// pcsc-lite's codes for each failure, card presence as it is now, and the card's own
// answer-to-reset. The peers are real: a brixd on loopback (I2C slots 1005 and 1006),
// sesim on a pseudo-terminal, and PLIX peers that stay quiet or speak as an older
// server. Each test runs in a process of its own (the library state is process-wide).
#include <PCSC/reader.h>
#include <gtest/gtest.h>
#include <stdlib.h>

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

// "key005": the answer-to-reset of I2C slot 5 on the server.
const Bytes kSlot5Atr = {0x3B, 0x06, 'k', 'e', 'y', '0', '0', '5'};

class Dropin : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = brix::test::make_test_pki();
        ASSERT_FALSE(pki_.empty());
        brix::test::PlixInstanceOptions o;
        o.program = BRIXD;
        o.pki = pki_;
        o.server_cert = "server-rsa";
        std::string err;
        ASSERT_TRUE(server_.start(o, &err)) << err;
        brixd_ = server_.address();
        setenv("BRIX_PORT_DIR", dir_.dir().c_str(), 1);
    }
    // Loads the readers (one per element) with alice's credentials and the extra lines.
    void load(const std::vector<std::string>& readers, const std::string& extra = "") {
        std::string text;
        for (const std::string& r : readers) text += "seid " + r + "\n";
        text += "ca " + pki_ + "root.pem\ncert " + pki_ + "alice.pem\nkey " + pki_ + "alicekey.pem\n" +
                "password vimbor\nrtimeout 500\n" + extra;
        ASSERT_TRUE(dir_.write("cardconfig.txt", text));
        setenv("BRIX_CARDCONFIG", dir_.file("cardconfig.txt").c_str(), 1);
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
    }
    void start_sesim(const std::string& port, const std::string& config) {
        ASSERT_TRUE(dir_.write(port + ".conf", config));
        std::string out;
        sesim_ = brix::test::start_serial_sesim(SESIM, dir_.file(port + ".conf"), dir_.file(port), &out);
        ASSERT_TRUE(sesim_) << out;
    }
    LONG connect(const std::string& reader, SCARDHANDLE* h) {
        DWORD protocol = 0;
        return SCardConnect(ctx_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, h, &protocol);
    }
    static Bytes status_atr(SCARDHANDLE h, LONG* rc) {
        uint8_t atr[MAX_ATR_SIZE];
        DWORD atr_len = sizeof atr, state = 0, protocol = 0;
        char name[256];
        DWORD name_len = sizeof name;
        *rc = SCardStatus(h, name, &name_len, &state, &protocol, atr, &atr_len);
        return *rc == SCARD_S_SUCCESS ? Bytes(atr, atr + atr_len) : Bytes();
    }
    static Bytes attrib_atr(SCARDHANDLE h) {
        uint8_t atr[MAX_ATR_SIZE];
        DWORD len = sizeof atr;
        if (SCardGetAttrib(h, SCARD_ATTR_ATR_STRING, atr, &len) != SCARD_S_SUCCESS) return Bytes();
        return Bytes(atr, atr + len);
    }

    std::string pki_;
    brix::test::PlixInstance server_;
    std::string brixd_;
    brix::test::TempDir dir_;
    std::unique_ptr<brix::test::Process> sesim_;
    SCARDCONTEXT ctx_ = 0;
};

// Each failure to connect returns pcsc-lite's code for it, and the trace keeps the
// server's own reason.
TEST_F(Dropin, ConnectFailuresCarryPcscLiteCodes) {
    using Mode = brix::test::QuietPeer::Mode;
    brix::test::QuietPeer quiet(pki_, {Mode::kSilentTls});
    brix::test::PtyPeer refuses([](const std::string& line) -> std::optional<std::string> {
        return std::string(line == "on2" ? "ERROR\r\n" : "OK\r\n");
    });
    ASSERT_TRUE(refuses.ok());
    ASSERT_TRUE(dir_.link("COM2", refuses.slave_path()));
    // Another client holds SEID 1006.
    brix::test::TlsClient holder;
    std::string err;
    ASSERT_TRUE(holder.connect(server_.port(), pki_ + "root.pem", pki_ + "alice.pem", pki_ + "alicekey.pem", &err))
        << err;
    ASSERT_TRUE(holder.send("BEGIN\r\nPOWERON 1006\r\nEND\r\n"));
    ASSERT_NE(holder.read_reply(5000).find("+008"), std::string::npos);
    const std::string closed = "127.0.0.1:" + std::to_string(brix::test::free_port());
    struct Case {
        const char* what;
        std::string reader;
        LONG code;
        std::string trace;  // a part of what stderr shows; empty: not looked at
    };
    const std::vector<Case> cases = {
        {"a name that is not listed", "127.0.0.1:1/none", SCARD_E_UNKNOWN_READER, ""},
        {"a SEID the server refuses", brixd_ + "/77", SCARD_E_NO_SMARTCARD, "-408 001 POWERON invalid SEID (77)"},
        {"a slot another session holds", brixd_ + "/1006", SCARD_E_SHARING_VIOLATION, "In Use, SHUTDOWN is required"},
        {"no server at the address", closed + "/1005", SCARD_E_NO_SERVICE, "connection refused"},
        {"a server that never answers", quiet.address() + "/1005", SCARD_E_TIMEOUT, "timeout"},
        {"no serial device", "COM9/absent", SCARD_E_READER_UNAVAILABLE, ""},
        {"a device that does not power its card", "COM2/refuses", SCARD_E_NO_SMARTCARD, ""},
    };
    std::vector<std::string> readers;
    for (const Case& c : cases)
        if (c.code != SCARD_E_UNKNOWN_READER) readers.push_back(c.reader);
    ASSERT_NO_FATAL_FAILURE(load(readers));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCARDHANDLE h = 77;
        ::testing::internal::CaptureStderr();
        LONG rc = connect(c.reader, &h);
        std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.code) << pcsc_stringify_error(rc);
        EXPECT_EQ(h, 0);
        EXPECT_NE(printed.find(c.trace), std::string::npos) << printed;
    }
}

// Buffers too small, handles that are none, attributes there are not.
TEST_F(Dropin, HandleAndBufferFailuresCarryPcscLiteCodes) {
    ASSERT_NO_FATAL_FAILURE(start_sesim("COM1", "name card01\ndata 80CA0101 48656C6C6F\n"));
    ASSERT_NO_FATAL_FAILURE(load({"COM1/card", brixd_ + "/1005"}));
    char names[8];
    DWORD names_len = sizeof names;
    EXPECT_EQ(SCardListReaders(ctx_, nullptr, names, &names_len), SCARD_E_INSUFFICIENT_BUFFER);
    SCARDHANDLE h = 0;
    ASSERT_EQ(connect("COM1/card", &h), SCARD_S_SUCCESS);
    SCARDHANDLE second = 0;
    EXPECT_EQ(connect("COM1/card", &second), SCARD_E_SHARING_VIOLATION);
    const uint8_t cmd[] = {0x80, 0xCA, 0x01, 0x01, 0x00};
    uint8_t rsp[258];
    DWORD len = 3;
    EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, rsp, &len), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, 7u);  // pcsc-lite tells the room the response needs
    len = sizeof rsp;
    EXPECT_EQ(SCardTransmit(h + 5, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, rsp, &len), SCARD_E_INVALID_HANDLE);
    DWORD attr_len = sizeof rsp;
    EXPECT_EQ(SCardGetAttrib(h, SCARD_ATTR_VENDOR_NAME, rsp, &attr_len), SCARD_E_UNSUPPORTED_FEATURE);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    LONG rc = 0;
    status_atr(h, &rc);
    EXPECT_EQ(rc, SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardDisconnect(12345, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);

    // The server takes the slot back (another session's SHUTDOWN): the card is gone
    // for the handle until it is disconnected.
    ASSERT_EQ(connect(brixd_ + "/1005", &h), SCARD_S_SUCCESS);
    brix::test::TlsClient other;
    std::string err;
    ASSERT_TRUE(other.connect(server_.port(), pki_ + "root.pem", pki_ + "alice.pem", pki_ + "alicekey.pem", &err))
        << err;
    ASSERT_TRUE(other.send("BEGIN\r\nSHUTDOWN 1005\r\nEND\r\n"));
    ASSERT_NE(other.read_reply(5000).find("+007"), std::string::npos);
    len = sizeof rsp;
    EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, rsp, &len), SCARD_W_REMOVED_CARD);
    status_atr(h, &rc);
    EXPECT_EQ(rc, SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

// SCardGetStatusChange reports a card only where it can be reached, and a change when
// that changes.
TEST_F(Dropin, PresenceIsWhatCanBeReached) {
    ASSERT_NO_FATAL_FAILURE(start_sesim("COM1", "name card01\n"));
    const std::string closed = "127.0.0.1:" + std::to_string(brix::test::free_port());
    const std::vector<std::string> readers = {brixd_ + "/1005", brixd_ + "/77", closed + "/1005", "COM1/card",
                                              "COM9/absent"};
    ASSERT_NO_FATAL_FAILURE(load(readers));
    const DWORD expected[] = {SCARD_STATE_PRESENT, SCARD_STATE_EMPTY, SCARD_STATE_UNAVAILABLE, SCARD_STATE_PRESENT,
                              SCARD_STATE_UNAVAILABLE};
    std::vector<SCARD_READERSTATE> rs(readers.size());
    for (size_t i = 0; i < readers.size(); ++i) {
        rs[i] = SCARD_READERSTATE{};
        rs[i].szReader = readers[i].c_str();
        rs[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    ASSERT_EQ(SCardGetStatusChange(ctx_, 0, rs.data(), static_cast<DWORD>(rs.size())), SCARD_S_SUCCESS);
    for (size_t i = 0; i < readers.size(); ++i) {
        EXPECT_EQ(rs[i].dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED), expected[i]) << readers[i];
    }
    EXPECT_EQ(Bytes(rs[0].rgbAtr, rs[0].rgbAtr + rs[0].cbAtr), kSlot5Atr);

    // The server goes away: the wait ends with the change.
    SCARD_READERSTATE one = SCARD_READERSTATE{};
    one.szReader = readers[0].c_str();
    one.dwCurrentState = SCARD_STATE_PRESENT;
    ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &one, 1), SCARD_E_TIMEOUT);
    server_.stop();
    ASSERT_EQ(SCardGetStatusChange(ctx_, 30000, &one, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(one.dwEventState, static_cast<DWORD>(SCARD_STATE_UNAVAILABLE | SCARD_STATE_CHANGED));
}

// The card's own answer-to-reset: from the server's ATR command, from a device that
// answers "atr"; an older server that does not know the command leaves the designed
// one, and its readers still connect.
TEST_F(Dropin, TheCardsOwnAtr) {
    using Mode = brix::test::QuietPeer::Mode;
    brix::test::QuietPeer older(pki_, {Mode::kOlderServer});
    ASSERT_NO_FATAL_FAILURE(start_sesim("COM1", "atr_raw 3B021234\n"));
    ASSERT_NO_FATAL_FAILURE(load({"COM1/card", brixd_ + "/1005", older.address() + "/3"}, "satr 1\n"));
    SCARDHANDLE h = 0;
    LONG rc = 0;

    ASSERT_EQ(connect(brixd_ + "/1005", &h), SCARD_S_SUCCESS);
    EXPECT_EQ(status_atr(h, &rc), kSlot5Atr);
    EXPECT_EQ(attrib_atr(h), kSlot5Atr);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    ASSERT_EQ(connect("COM1/card", &h), SCARD_S_SUCCESS);
    EXPECT_EQ(status_atr(h, &rc), (Bytes{0x3B, 0x02, 0x12, 0x34}));
    EXPECT_EQ(attrib_atr(h), (Bytes{0x3B, 0x02, 0x12, 0x34}));
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    // "PLIX" and the reader number 3.
    const Bytes designed = {0x3B, 0x07, 'P', 'L', 'I', 'X', '0', '0', '3'};
    SCARD_READERSTATE rs = SCARD_READERSTATE{};
    const std::string name = older.address() + "/3";
    rs.szReader = name.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &rs, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(rs.dwEventState & SCARD_STATE_PRESENT, static_cast<DWORD>(SCARD_STATE_PRESENT));
    EXPECT_EQ(Bytes(rs.rgbAtr, rs.rgbAtr + rs.cbAtr), designed);
    ASSERT_EQ(connect(name, &h), SCARD_S_SUCCESS);
    EXPECT_EQ(status_atr(h, &rc), designed);
    uint8_t rsp[16];
    DWORD len = sizeof rsp;
    const uint8_t cmd[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, rsp, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

}  // namespace
