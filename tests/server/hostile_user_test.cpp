// An authenticated but hostile user against a real console server whose reader holds
// sesim on a pseudo-terminal: the firewall must judge by the application the card
// really has selected, and a SEN may not hand the relay what the user may not use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "tests/support/plix_instance.h"
#include "tests/support/serial_sesim.h"
#include "tests/support/tls_client.h"

namespace {

class HostileUser : public testing::Test {
protected:
    void SetUp() override {
        pki_ = brix::test::make_test_pki();
        ASSERT_FALSE(pki_.empty());
        char tmpl[] = "/tmp/brixports.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        ports_ = tmpl;
        // Applet Y answers 80CA0202 with data that alice's filter keeps from her.
        ASSERT_TRUE(brix::test::write_file(ports_ + "/sesim.conf", "name card01\napplet A0000000010203\n"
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
        if (!ports_.empty()) {
            EXPECT_EQ(system(("rm -rf '" + ports_ + "'").c_str()), 0);
        }
    }
    std::string run(const std::string& script) {
        EXPECT_TRUE(client_.send(script));
        return client_.read_reply(20000);
    }
    static std::string one(const std::string& line) { return "BEGIN\r\n" + line + "\r\nEND\r\n"; }
    static std::string answer(const std::string& line) { return "BEGIN \r\n" + line + "\r\nEND\r\n"; }

    std::string pki_, ports_;
    brix::test::PlixInstance server_;
    std::unique_ptr<brix_test::Process> sesim_;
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
