// The exported PC/SC functions over a reader table without devices: listing, handle
// checks, connect refusals, state reports and the calls pcsc-lite programs make.
// Each test runs in a process of its own (the library state is process-wide).
#include <PCSC/reader.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/vreader/pty_peer.h"
#include "vreader/vreader.h"

namespace {

// The one value these tests expect for a refused call; time-outs and cancelled waits have PC/SC
// codes of their own.
constexpr LONG kFail = -1;

// Programs written for pcsc-lite never call initlib: their first context starts the
// library, once.
TEST(ApiStart, FirstContextReadsTheFileOnce) {
    brix::test::TempDir dir;
    ASSERT_TRUE(dir.write("cardconfig.txt", "seid COM1/a\n"));
    // Set before the second thread starts, since setenv must not run while another thread may be
    // reading the environment.
    setenv("BRIX_CARDCONFIG", dir.file("cardconfig.txt").c_str(), 1);
    SCARDCONTEXT ctx = 0;
    // Two first contexts race here, so the start-up has to hold when both calls arrive together.
    std::thread other([] {
        SCARDCONTEXT c = 0;
        SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
    });
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    other.join();
    DWORD len = 0;
    ASSERT_EQ(SCardListReaders(ctx, nullptr, nullptr, &len), SCARD_S_SUCCESS);
    // sizeof counts the name's own zero, giving 7; one more zero ends the list, so 8. A table with
    // the reader entered twice would give 15.
    EXPECT_EQ(len, sizeof "COM1/a" + 1);

    ASSERT_TRUE(dir.write("cardconfig.txt", "seid COM1/a\nseid COM2/b\n"));
    // Had the file been read again, the second reader would raise the length to 15.
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardListReaders(ctx, nullptr, nullptr, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(len, sizeof "COM1/a" + 1) << "a later context does not read the file again";
}

// A cardconfig.txt in a folder of its own, read by initlib.
class ApiTest : public ::testing::Test {
protected:
    void start(const std::string& config) {
        ASSERT_TRUE(dir_.write("cardconfig.txt", config));
        setenv("BRIX_CARDCONFIG", dir_.file("cardconfig.txt").c_str(), 1);
        setenv("BRIX_PORT_DIR", dir_.dir().c_str(), 1);
        ASSERT_EQ(initlib(), 0);
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
        ASSERT_EQ(ctx_, 1);
    }
    brix::test::TempDir dir_;
    SCARDCONTEXT ctx_ = 0;
};

// One serial and one remote reader; their order in the file is the order of the listing.
const char kTwoReaders[] = "seid COM1/first\nseid host:7000/se2\n";

TEST_F(ApiTest, ListingHonoursTheCallersLength) {
    start(kTwoReaders);
    const char expected[] = "COM1/first\0host:7000/se2\0";  // and the final zero of the literal
    // 11 + 14 + 1 = 26: each name with its zero, then the zero that ends the list.
    const DWORD full = sizeof expected;

    DWORD len = 0;
    ASSERT_EQ(SCardListReaders(ctx_, nullptr, nullptr, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(len, full);

    char buf[64];
    // The filler shows how far a call wrote: the byte just past the list must still be 'Z'.
    std::memset(buf, 'Z', sizeof buf);
    len = full;
    ASSERT_EQ(SCardListReaders(ctx_, nullptr, buf, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(len, full);
    EXPECT_EQ(std::memcmp(buf, expected, full), 0);
    EXPECT_EQ(buf[full], 'Z');

    std::memset(buf, 'Z', sizeof buf);
    // One byte short is refused as a whole; the list is not cut to fit.
    len = full - 1;
    EXPECT_EQ(SCardListReaders(ctx_, nullptr, buf, &len), kFail);
    EXPECT_EQ(buf[0], 'Z') << "a refused listing writes nothing";

    char* auto_buf = nullptr;
    len = SCARD_AUTOALLOCATE;
    // With SCARD_AUTOALLOCATE the buffer argument is really the address of a pointer, hence the
    // cast. The library allocates the list, replaces len with its true length, and the caller
    // gives the memory back through SCardFreeMemory.
    ASSERT_EQ(SCardListReaders(ctx_, nullptr, reinterpret_cast<LPSTR>(&auto_buf), &len), SCARD_S_SUCCESS);
    ASSERT_NE(auto_buf, nullptr);
    EXPECT_EQ(len, full);
    EXPECT_EQ(std::memcmp(auto_buf, expected, full), 0);
    EXPECT_EQ(SCardFreeMemory(ctx_, auto_buf), SCARD_S_SUCCESS);

    EXPECT_EQ(SCardListReaders(ctx_, nullptr, buf, nullptr), kFail);
}

TEST_F(ApiTest, EmptyTableListsOneZero) {
    start("/ no readers\n");
    // Starts at 99 so that the expected 1 can only come from the call.
    DWORD len = 99;
    ASSERT_EQ(SCardListReaders(ctx_, nullptr, nullptr, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(len, 1u);
    // An empty list is just its final zero, so the second byte must stay untouched.
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    len = sizeof buf;
    ASSERT_EQ(SCardListReaders(ctx_, nullptr, buf, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'Z');
}

TEST_F(ApiTest, ConnectRefusalsLeaveHandleZero) {
    // The first six names tried below are all in this table, so they fail because of their form or
    // their missing device, not because they are unknown. The last two are refused because no
    // entry matches them.
    start("seid COM3\nseid host:1/\nseid COMPUTER:80/x\nseid COM0/x\nseid COM5/absent\nseid 127.0.0.1:9/se\n");
    struct Case {
        const char* name;
        const char* why;
    } cases[] = {
        {"COM3", "serial name without a slash"},
        {"host:1/", "remote name with nothing after the slash"},
        {"COMPUTER:80/x", "a host beginning with COM counts as a serial reader"},
        {"COM0/x", "port 0"},
        {"COM5/absent", "no such port device"},
        {"127.0.0.1:9/se", "remote readers have no transport yet"},
        {"COM9/unlisted", "not in the table"},
        {"com3", "names are case-sensitive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A value other than zero shows that a refused connect clears the handle and does not
        // merely leave it alone.
        SCARDHANDLE h = 77;
        DWORD proto = 0;
        EXPECT_EQ(SCardConnect(ctx_, c.name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto), kFail);
        EXPECT_EQ(h, 0);
    }
    SCARDHANDLE h = 0;
    EXPECT_EQ(SCardConnect(ctx_, nullptr, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, nullptr), kFail);
}

// A handle is a base plus the reader's index from zero: 1024 + index in the remote range, 2048 +
// index in the serial range. So 1030 stands for reader 7 and 2050 for reader 3. Reconnect and
// disconnect look only at the range and accept 1024 to 3071 here, even where the table has no such
// reader or one of the other kind; calls that need a card fail for every handle, as nothing is
// connected.
TEST_F(ApiTest, HandleChecks) {
    start("seid COM1/a\nseid h:1/b\nseid COM3/c\n");
    struct Case {
        SCARDHANDLE handle;
        LONG reconnect;
        LONG disconnect;
    } cases[] = {
        {0, kFail, kFail}, {-5, kFail, kFail},   {1023, kFail, kFail},
        {1024, 0, 0},  // remote range, reader 1: a handle, not connected
        {1025, 0, 0},  // reader 2
        {1030, 0, 0},  // a handle, but no reader 7: nothing to close
        {2048, 0, 0},  // serial range, reader 1
        {2050, 0, 0},  // reader 3
        {3071, 0, 0},      {3072, kFail, kFail}, {5121, kFail, kFail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        DWORD proto = 0;
        EXPECT_EQ(SCardReconnect(c.handle, SCARD_SHARE_SHARED, 0, SCARD_LEAVE_CARD, &proto), c.reconnect);
        if (c.reconnect == 0) {
            // 2 is SCARD_PROTOCOL_T1, the protocol in force when the file has no tx line.
            EXPECT_EQ(proto, 2u);
        }

        DWORD state = 0;
        uint8_t atr[33];
        DWORD atr_len = sizeof atr;
        EXPECT_EQ(SCardState(c.handle, &state, &proto, atr, &atr_len), kFail) << "nothing is connected";
        // A failed call still fills in the state: 1, which pcsc-lite names SCARD_UNKNOWN.
        EXPECT_EQ(state, 1u);
        state = 0;
        char name[64];
        DWORD name_len = sizeof name;
        EXPECT_EQ(SCardStatus(c.handle, name, &name_len, &state, &proto, atr, &atr_len), kFail);
        EXPECT_EQ(state, 1u);

        uint8_t cmd[4] = {0, 0xA4, 4, 0};
        uint8_t rsp[32];
        DWORD rsp_len = sizeof rsp;
        EXPECT_EQ(SCardTransmit(c.handle, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, rsp, &rsp_len), kFail);
        // rsp_len went in as 32; a failed transmit sets it to 0, so a caller that ignores the
        // result finds no response bytes.
        EXPECT_EQ(rsp_len, 0u);
        EXPECT_EQ(SCardBeginTransaction(c.handle), kFail);
        EXPECT_EQ(SCardDisconnect(c.handle, SCARD_LEAVE_CARD), c.disconnect);
    }
}

TEST_F(ApiTest, TxZeroReportsProtocolOneAndRereadKeepsIt) {
    start("seid COM1/a\ntx 0\n");
    DWORD proto = 0;
    // 2048 is reader 1 in the serial range. Reconnect reports the protocol without a connection,
    // which makes the tx setting visible from outside.
    ASSERT_EQ(SCardReconnect(2048, 0, 0, 0, &proto), SCARD_S_SUCCESS);
    EXPECT_EQ(proto, 1u);

    // A second initlib rebuilds the table from the new file and keeps tx.
    ASSERT_TRUE(dir_.write("cardconfig.txt", "seid COM7/x\nseid COM8/y\nseid COM9/z\n"));
    ASSERT_EQ(initlib(), 0);
    DWORD len = 0;
    ASSERT_EQ(SCardListReaders(ctx_, nullptr, nullptr, &len), SCARD_S_SUCCESS);
    // Each of the three names takes 6 characters and a zero, and the list ends with one more: 22.
    // The old COM1/a is gone.
    EXPECT_EQ(len, 3 * 7 + 1u);
    ASSERT_EQ(SCardReconnect(2048, 0, 0, 0, &proto), SCARD_S_SUCCESS);
    // The new file has no tx line, so 1, SCARD_PROTOCOL_T0, can only come from the first reading.
    EXPECT_EQ(proto, 1u);
}

TEST_F(ApiTest, AttributesControlAndGroups) {
    start(kTwoReaders);
    uint8_t buf[64];
    DWORD len = sizeof buf;
    EXPECT_EQ(SCardGetAttrib(1024, SCARD_ATTR_VENDOR_NAME, buf, &len), kFail);
    EXPECT_EQ(SCardSetAttrib(1024, SCARD_ATTR_VENDOR_NAME, buf, 1), kFail);
    // Preset to 9 to show that the refused control call resets the count.
    DWORD returned = 9;
    EXPECT_EQ(SCardControl(2048, 0x42000D48, nullptr, 0, buf, sizeof buf, &returned), kFail);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(SCardIsValidContext(ctx_), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(2), kFail);

    char* groups = nullptr;
    len = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReaderGroups(ctx_, reinterpret_cast<LPSTR>(&groups), &len), SCARD_S_SUCCESS);
    ASSERT_NE(groups, nullptr);
    EXPECT_STREQ(groups, "SCard$DefaultReaders");
    // 20 characters, the name's zero and the list's zero make 22, so the 8-byte buffer below is
    // refused.
    EXPECT_EQ(len, sizeof "SCard$DefaultReaders" + 1);
    SCardFreeMemory(ctx_, groups);
    char small[8];
    len = sizeof small;
    EXPECT_EQ(SCardListReaderGroups(ctx_, small, &len), kFail);

    EXPECT_STREQ(pcsc_stringify_error(SCARD_E_TIMEOUT), "Command timeout.");
    // An unknown code still gets some text, so programs can print the result without checking it.
    EXPECT_STRNE(pcsc_stringify_error(0x12345), "");
    EXPECT_EQ(SCardReleaseContext(ctx_), SCARD_S_SUCCESS);
    EXPECT_EQ(closelib(), 0);
}

TEST_F(ApiTest, StatusChangeReportsCardsInValidReaders) {
    // All three are in the table, but "bogus" has neither the serial nor the remote form. It is
    // reported as empty, while a name missing from the table is reported as unknown.
    start("seid COM1/a\nseid h:1/b\nseid bogus\n");
    SCARD_READERSTATE rs[5] = {};
    const char* names[] = {"COM1/a", "h:1/b", "bogus", "not-listed", "\\\\?PnP?\\Notification"};
    // The zeroed dwCurrentState is SCARD_STATE_UNAWARE: the caller claims to know nothing, so the
    // readers' states count as changes and the call returns at once, even with a time limit of 0.
    for (int i = 0; i < 5; i++) rs[i].szReader = names[i];
    ASSERT_EQ(SCardGetStatusChange(ctx_, 0, rs, 5), SCARD_S_SUCCESS);

    // 3B 07 announces seven historical characters and no interface bytes. The text ends in the
    // reader's number in the table, 001 for the first and 002 for the second, so the number counts
    // both kinds together.
    const uint8_t serial_atr[] = {0x3B, 0x07, 'C', 'O', 'M', 'X', '0', '0', '1'};
    const uint8_t remote_atr[] = {0x3B, 0x07, 'P', 'L', 'I', 'X', '0', '0', '2'};
    EXPECT_EQ(rs[0].dwEventState, DWORD(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    ASSERT_EQ(rs[0].cbAtr, 9u);
    EXPECT_EQ(std::memcmp(rs[0].rgbAtr, serial_atr, 9), 0);
    EXPECT_EQ(rs[1].dwEventState, DWORD(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    EXPECT_EQ(std::memcmp(rs[1].rgbAtr, remote_atr, 9), 0);
    EXPECT_EQ(rs[2].dwEventState, DWORD(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
    EXPECT_EQ(rs[3].dwEventState, DWORD(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED));
    EXPECT_EQ(rs[4].dwEventState & SCARD_STATE_CHANGED, 0u) << "no reader ever comes or goes";
    EXPECT_EQ(rs[4].dwEventState & SCARD_STATE_UNKNOWN, 0u) << "notification is supported";

    // Knowing the states, a wait ends by its time limit.
    for (auto& r : rs) r.dwCurrentState = r.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SCardGetStatusChange(ctx_, 300, rs, 5), SCARD_E_TIMEOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound allows 10 ms for timer rounding; the upper one leaves room for a busy
    // machine.
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 2000);
    // After a time-out the state is still filled in, now without the CHANGED bit.
    EXPECT_EQ(rs[0].dwEventState, DWORD(SCARD_STATE_PRESENT));
}

TEST_F(ApiTest, StatusChangeWithNothingToWatchReturnsAtOnce) {
    start(kTwoReaders);
    // SCARD_STATE_IGNORE takes an entry out of the wait. With both entries ignored nothing could
    // ever end it, so the call must succeed at once instead of using up its time limit.
    SCARD_READERSTATE ignored[2] = {};
    ignored[0].szReader = "COM1/first";
    ignored[0].dwCurrentState = SCARD_STATE_IGNORE;
    ignored[1].szReader = "\\\\?PnP?\\Notification";
    ignored[1].dwCurrentState = SCARD_STATE_IGNORE;
    SCARD_READERSTATE unnamed[2] = {};
    unnamed[0].szReader = "COM1/first";
    // One entry without a name makes the whole call fail, although the entry before it is a listed
    // reader.
    unnamed[1].szReader = nullptr;
    struct Case {
        const char* what;
        SCARD_READERSTATE* states;
        DWORD count;
        DWORD timeout;
        LONG rc;
    } cases[] = {
        {"no entries", nullptr, 0, 3000, SCARD_S_SUCCESS},
        {"no entries, no limit", nullptr, 0, INFINITE, SCARD_S_SUCCESS},
        {"only ignored entries", ignored, 2, 3000, SCARD_S_SUCCESS},
        {"a reader without a name", unnamed, 2, 3000, kFail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(SCardGetStatusChange(ctx_, c.timeout, c.states, c.count), c.rc);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // Well below the 3000 ms limit, so a call that waited it out cannot pass. The case with
        // INFINITE would hang if the call waited at all.
        EXPECT_LT(ms, 1000);
    }
}

TEST_F(ApiTest, CancelEndsAnEndlessWait) {
    start(kTwoReaders);
    SCARD_READERSTATE rs = {};
    // The notification entry never reports a change, even from a zeroed state, so only the cancel
    // can end this wait.
    rs.szReader = "\\\\?PnP?\\Notification";
    std::thread canceller([this] {
        // The pause gives the main thread time to enter the wait, so the cancel meets a call
        // already in progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        SCardCancel(ctx_);
    });
    EXPECT_EQ(SCardGetStatusChange(ctx_, INFINITE, &rs, 1), SCARD_E_CANCELLED);
    canceller.join();
}

}  // namespace
