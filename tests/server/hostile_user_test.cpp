// An authenticated but hostile user against a real console server whose reader holds
// sesim on a pseudo-terminal: the firewall must judge by the application the card
// really has selected, and a SEN may not hand the relay what the user may not use.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "tests/support/files.h"
#include "tests/support/plix_instance.h"
#include "tests/support/serial_sesim.h"
#include "tests/support/tls_client.h"

namespace {

class HostileUser : public testing::Test {
protected:
    void SetUp() override {
        pki_ = brix::test::make_test_pki();
        ASSERT_FALSE(pki_.empty());
        ports_dir_ = std::make_unique<brix::test::TempDir>("/tmp/brixports.");
        ports_ = ports_dir_->dir();
        // Applet Y answers 80CA0202 with data that alice's filter keeps from her.
        ASSERT_TRUE(brix::test::write_file(ports_ + "/sesim.conf",
                                           "name card01\napplet A0000000010203\n"
                                           "data 80CA0202 5345435245540A\n"));
        std::string sesim_output;
        sesim_ = brix::test::start_serial_sesim(SESIM, ports_ + "/sesim.conf", ports_ + "/COM1", &sesim_output);
        ASSERT_TRUE(sesim_) << sesim_output;

        brix::test::PlixInstanceOptions o;
        o.program = BRIX_CONSOLE_LIB;
        o.pki = pki_;
        o.extra_config = "i2c_max_devices 0\n";
        o.files = {{"cardconfig.txt", "seid COM1/card\n"},
                   {"config/0.txt", "A0000000010203 no 1 alice:f1\ndefault yes 0\n"},
                   {"config/f1", "FFFFFFFF 80CA0202\n"}};
        o.env = {"BRIX_PORT_DIR=" + ports_};
        std::string err;
        ASSERT_TRUE(server_.start(o, &err)) << err;
        ASSERT_TRUE(client_.connect(server_.port(), pki_ + "root.pem", pki_ + "alice.pem", pki_ + "alicekey.pem", &err))
            << err;
        ASSERT_EQ(run("BEGIN\r\nLIST\r\nEND\r\n"), "BEGIN \r\n+004 001 0 999 \r\nEND\r\n");
    }
    void TearDown() override {
        server_.stop();
        sesim_.reset();
        ports_dir_.reset();
    }
    std::string run(const std::string& script) {
        EXPECT_TRUE(client_.send(script));
        return client_.read_reply(20000);
    }
    static std::string one(const std::string& line) { return "BEGIN\r\n" + line + "\r\nEND\r\n"; }
    static std::string answer(const std::string& line) { return "BEGIN \r\n" + line + "\r\nEND\r\n"; }

    std::string pki_, ports_;
    std::unique_ptr<brix::test::TempDir> ports_dir_;
    brix::test::PlixInstance server_;
    std::unique_ptr<brix::test::Process> sesim_;
    brix::test::TlsClient client_;
};

const char kFiltered[] = "-706 001 APDU error, SEID 0, APDU has been firewalled";

// On applet Y alice's filter holds, whatever SELECT the card refused since: an AID the
// card does not have, a SELECT whose Lc runs past its bytes (refused before the card),
// a refused SELECT whose status a fetch tried to hide.
TEST_F(HostileUser, TheFilterHoldsAfterEveryRefusedSelect) {
    ASSERT_EQ(run("BEGIN\r\nPOWERON 0 APPEND\r\nAPDU 0 00A4040007A0000000010203\r\nEND\r\n"),
              "BEGIN \r\n+008 001 SEID 0 has been powered on\r\n+006 002 9000\r\nEND\r\n");
    ASSERT_EQ(run(one("APDU 0 80CA020200")), answer(kFiltered));
    EXPECT_EQ(run(one("APDU 0 00A4040005A0000000AA")), answer("+006 001 6A82"));
    EXPECT_EQ(run(one("APDU 0 80CA020200")), answer(kFiltered));
    EXPECT_EQ(run(one("APDU 0 00A4040010A0000000AA")),
              answer("-706 001 SELECT error, SEID 0, invalid AID, APDU has been firewalled"));
    EXPECT_EQ(run(one("APDU 0 80CA020200")), answer(kFiltered));
    EXPECT_EQ(run(one("APDU 0 00A4040005A0000000AA MORE=6A")).rfind("BEGIN \r\n+006 001 ", 0), 0u);
    EXPECT_EQ(run(one("APDU 0 80CA020200")), answer(kFiltered));
    // The default application, accepted by the card, is open to her.
    EXPECT_EQ(run(one("APDU 0 00A4040000")), answer("+006 001 9000"));
    EXPECT_EQ(run(one("APDU 0 80CA020200")), answer("+006 001 9000"));
}

// Naming the slot for the relay with Y's AID would give every relay client Y without
// alice's filter: refused, and the slot keeps its name.
TEST_F(HostileUser, ASenCannotOpenTheFilteredApplet) {
    const std::string before = run(one("GET-SEN 0"));
    EXPECT_EQ(run(one("SEN 0 open01 A0000000010203")),
              answer("-710 001 SEN error, SEID 0, AID A0000000010203 has been firewalled"));
    EXPECT_EQ(run(one("GET-SEN 0")), before);
    EXPECT_EQ(run(one("SEN 0 open01")), answer("+010 001 SEN= open01 AID= default"));
}

// Two slots, each a card with logical channels and SELECT by partial AID, as ISO 7816-4
// cards and Java Cards have. The first holds X (alice's filter keeps INS CA from her in
// any class), the admin applet S that nobody may select, the public applet P, and the
// open applet Y; S and P begin alike, and the card meets S first.
class CardWithChannels : public testing::Test {
protected:
    void SetUp() override {
        pki_ = brix::test::make_test_pki();
        ASSERT_FALSE(pki_.empty());
        ports_dir_ = std::make_unique<brix::test::TempDir>("/tmp/brixports.");
        ports_ = ports_dir_->dir();
        const std::string card =
            "logical_channels 20\npartial_select yes\n"
            "applet A0000000010203\ndata 00CA 58\n"      // X
            "applet A00000000103AA\ndata 00CA 41444D\n"  // S
            "applet A00000000103BB\ndata 00CA 50\n"      // P
            "applet A0000000010205\ndata 00CA 59\n";     // Y
        ASSERT_TRUE(brix::test::write_file(ports_ + "/card1.conf", "name card01\n" + card));
        ASSERT_TRUE(brix::test::write_file(ports_ + "/card2.conf", "name card02\n" + card));
        std::string out;
        for (const char* n : {"1", "2"}) {
            cards_.push_back(
                brix::test::start_serial_sesim(SESIM, ports_ + "/card" + n + ".conf", ports_ + "/COM" + n, &out));
            ASSERT_TRUE(cards_.back()) << out;
        }
        brix::test::PlixInstanceOptions o;
        o.program = BRIX_CONSOLE_LIB;
        o.pki = pki_;
        o.extra_config = "i2c_max_devices 0\n";
        o.files = {{"cardconfig.txt", "seid COM1/card\nseid COM2/card\n"},
                   {"config/0.txt",
                    "A0000000010203 no 1 alice:f1\nA00000000103BB yes 0\n"
                    "A00000000103AA no 0\ndefault yes 0\n"},
                   {"config/f1", "00FF0000 00CA0000\n"}};
        o.env = {"BRIX_PORT_DIR=" + ports_};
        std::string err;
        ASSERT_TRUE(server_.start(o, &err)) << err;
        ASSERT_TRUE(connect(&client_, &err)) << err;
        ASSERT_EQ(run("BEGIN\r\nLIST\r\nEND\r\n"), "BEGIN \r\n+004 001 0 1 999 \r\nEND\r\n");
    }
    void TearDown() override {
        server_.stop();
        cards_.clear();
        ports_dir_.reset();
    }
    bool connect(brix::test::TlsClient* client, std::string* err) {
        return client->connect(server_.port(), pki_ + "root.pem", pki_ + "alice.pem", pki_ + "alicekey.pem", err);
    }
    std::string run(const std::string& script) { return run_on(client_, script); }
    static std::string run_on(brix::test::TlsClient& client, const std::string& script) {
        EXPECT_TRUE(client.send(script));
        return client.read_reply(20000);
    }
    static std::string one(const std::string& line) { return "BEGIN\r\n" + line + "\r\nEND\r\n"; }
    static std::string answer(const std::string& line) { return "BEGIN \r\n" + line + "\r\nEND\r\n"; }
    // Powers SEID 0 on and sends the APDUs in one script; the answers, one a line.
    std::string apdus(std::initializer_list<const char*> list) {
        std::string script = "BEGIN\r\nPOWERON 0 APPEND\r\n";
        for (const char* apdu : list) script += std::string("APDU 0 ") + apdu + " APPEND\r\n";
        return run(script + "END\r\n");
    }

    std::string pki_, ports_;
    std::unique_ptr<brix::test::TempDir> ports_dir_;
    brix::test::PlixInstance server_;
    std::vector<std::unique_ptr<brix::test::Process>> cards_;
    brix::test::TlsClient client_;
};

const char kPowered[] = "BEGIN \r\n+008 001 SEID 0 has been powered on\r\n";

// X selected on channel 4, Y on the basic channel: INS CA on channel 4 still reaches X,
// and her filter holds there. Closing and opening channel 4 again leaves it on the
// default application.
TEST_F(CardWithChannels, EachChannelKeepsItsOwnFilter) {
    EXPECT_EQ(apdus({"0070000400", "40A4040007A0000000010203", "00A4040007A0000000010205", "00CA000000"}),
              std::string(kPowered) + "+006 002 9000\r\n+006 003 9000\r\n+006 004 9000\r\n+006 005 599000\r\nEND\r\n");
    EXPECT_EQ(run(one("APDU 0 40CA000000")), answer("-706 001 APDU error, SEID 0, APDU has been firewalled"));
    EXPECT_EQ(run(one("APDU 0 50CA000000")), answer("-706 001 APDU error, SEID 0, APDU has been firewalled"));
    EXPECT_EQ(run("BEGIN\r\nAPDU 0 0070800400 APPEND\r\nAPDU 0 0070000400 APPEND\r\nAPDU 0 40CA000000\r\nEND\r\n"),
              "BEGIN \r\n+006 001 9000\r\n+006 002 9000\r\n+006 003 9000\r\nEND\r\n");
}

// A partial AID of the public applet P lands on the admin applet S on this card: refused,
// while P by its whole AID is open.
TEST_F(CardWithChannels, APartialAidCannotLandOnTheAdminApplet) {
    EXPECT_EQ(apdus({"00A4040006A00000000103"}),
              "BEGIN \r\n-706 002 SELECT error, SEID 0, invalid AID, APDU has been firewalled\r\nEND\r\n");
    EXPECT_EQ(run("BEGIN\r\nAPDU 0 00A4040007A00000000103BB APPEND\r\nAPDU 0 00CA000000\r\nEND\r\n"),
              "BEGIN \r\n+006 001 9000\r\n+006 002 509000\r\nEND\r\n");
}

// A card that refuses the first SELECT (a probe for an applet it lacks) stays on its
// default application, which the commands after it reach.
TEST_F(CardWithChannels, ARefusedFirstSelectLeavesTheDefaultApplication) {
    EXPECT_EQ(apdus({"00A4040005A0000000AA", "00A4000C023F00"}),
              std::string(kPowered) + "+006 002 6A82\r\n+006 003 9000\r\nEND\r\n");
}

// A SEN's AID is judged as a SELECT is: a partial AID of P that the card resolves to S
// is refused. Its name is another slot's whatever the AID, also the two characters that
// switch the relay off.
TEST_F(CardWithChannels, ASenTakesNeitherTheAdminAppletNorAnotherSlotsName) {
    const std::string before = run(one("GET-SEN 0"));
    const std::string other = run(one("GET-SEN 1"));
    const size_t at = std::strlen("BEGIN \r\n+011 001 ");
    ASSERT_NE(other.find(" [AID="), std::string::npos) << other;
    const std::string name = other.substr(at, other.find(" [AID=") - at);
    EXPECT_EQ(run(one("SEN 0 adm A00000000103")),
              answer("-710 001 SEN error, SEID 0, AID A00000000103 has been firewalled"));
    EXPECT_EQ(run(one("SEN 0 " + name + " A0")),
              answer("-710 001 SEN error, SEN " + name + " is carried by another slot"));
    EXPECT_EQ(run(one("GET-SEN 0")), before);
    EXPECT_EQ(run(one("SEN 0 off01 A0")), answer("+010 001 SEN= off01 AID= A0"));
    EXPECT_EQ(run(one("SEN 0 pub01 A00000000103BB")), answer("+010 001 SEN= pub01 AID= A00000000103BB"));
}

// Two sessions naming the two slots alike at the same moment: one of them gets the name.
TEST_F(CardWithChannels, TwoSessionsCannotBothTakeOneName) {
    brix::test::TlsClient other;
    std::string err;
    ASSERT_TRUE(connect(&other, &err)) << err;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "same0" + std::to_string(round);
        ASSERT_TRUE(client_.send(one("SEN 0 " + name)));
        ASSERT_TRUE(other.send(one("SEN 1 " + name)));
        const std::string first = client_.read_reply(20000), second = other.read_reply(20000);
        const int taken =
            (first.find("+010 001") != std::string::npos) + (second.find("+010 001") != std::string::npos);
        EXPECT_EQ(taken, 1) << first << second;
    }
}

// A SEN file that cannot be replaced (its temporary file cannot be made: a folder is in
// its place) answers the SEN error; the slot keeps its name, here and after a restart.
TEST_F(CardWithChannels, AFailedSenWriteKeepsTheName) {
    ASSERT_EQ(run(one("SEN 0 first01")), answer("+010 001 SEN= first01 AID= default"));
    const std::string file = server_.dir() + "config/sen_0.txt";
    ASSERT_EQ(brix::test::read_file(file), "first01\n");
    ASSERT_EQ(mkdir((file + ".tmp").c_str(), 0700), 0);
    EXPECT_EQ(run(one("SEN 0 second01")), answer("-910 001 SEN 0 system error"));
    EXPECT_EQ(run(one("GET-SEN 0")), answer("+011 001 first01 [AID= default]"));
    EXPECT_EQ(brix::test::read_file(file), "first01\n");
    ASSERT_EQ(rmdir((file + ".tmp").c_str()), 0);
    EXPECT_EQ(run(one("SEN 0 second01")), answer("+010 001 SEN= second01 AID= default"));
}

// Hexadecimal that is not exactly pairs of digits is refused whole: cut to what could
// be read, 00A4040G00 was a SELECT of the default application, Y's SELECT with junk
// behind it selected Y, and an odd AID named the relay's application by its prefix.
TEST_F(HostileUser, MalformedHexIsRefusedNotCut) {
    ASSERT_EQ(run(one("POWERON 0")), answer("+008 001 SEID 0 has been powered on"));
    for (const char* line :
         {"APDU 0 00A4040G00", "APDU 0 00A4040007A0000000010203ZZ", "APDU 0 00A40400000", "APDU 0 00A4040000 MORE=6G",
          "APDU 0 00A4040000 FETCH=00C0000", "APDU 0 00A4040000 CONTINUE=900"}) {
        EXPECT_EQ(run(one(line)), answer("-506 001 APDU: invalid apdu format")) << line;
    }
    const std::string before = run(one("GET-SEN 0"));
    EXPECT_EQ(run(one("SEN 0 open01 A0000000AA0")), answer("-410 001 SEN error, SEID 0, invalid AID (A0000000AA0)"));
    EXPECT_EQ(run(one("GET-SEN 0")), before);
}

}  // namespace
