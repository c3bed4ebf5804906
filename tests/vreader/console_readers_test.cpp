// brix_console_lib with every kind of reader it has: a serial reader (sesim on a
// pseudo-terminal) and a remote reader from cardconfig.txt, and a grid slot, the last
// two served by a brixd on loopback. A PLIX client drives all three through it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/plix_instance.h"
#include "tests/support/serial_sesim.h"
#include "tests/support/tls_client.h"

namespace {

class ConsoleReaders : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = brix::test::make_test_pki();
        ASSERT_FALSE(pki_.empty());
        // The upstream server: SEID 1005 for the remote reader, 1006 for the grid slot.
        // Its ECDSA key takes only the ECDHE suites that both clients offer first.
        brix::test::PlixInstanceOptions up;
        up.program = BRIXD;
        up.pki = pki_;
        up.server_cert = "server";
        std::string err;
        ASSERT_TRUE(upstream_.start(up, &err)) << err;
    }

    // The console server with the grid slot's credentials under ./cert/.
    void start_console(const std::string& grid_password) {
        ports_dir_ = std::make_unique<brix::test::TempDir>("/tmp/brixports.");
        ports_ = ports_dir_->dir();
        ASSERT_TRUE(brix::test::write_file(ports_ + "/sesim.conf", "name card01\ndata 80CA0101 48656C6C6F\n"));
        std::string sesim_output;
        sesim_ = brix::test::start_serial_sesim(SESIM, ports_ + "/sesim.conf", ports_ + "/COM1", &sesim_output);
        ASSERT_TRUE(sesim_) << sesim_output;

        std::string up = "127.0.0.1:" + std::to_string(upstream_.port());
        brix::test::PlixInstanceOptions o;
        o.program = BRIX_CONSOLE_LIB;
        o.pki = pki_;
        o.extra_config = "i2c_max_devices 0\nis_external_grid yes\ngrid_server 127.0.0.1\ngrid_port " +
                         std::to_string(upstream_.port()) + "\ngrid_first_slot 1006\ngrid_password " + grid_password +
                         "\n";
        o.files = {
            {"cardconfig.txt", "seid COM1/card\nseid " + up + "/1005\nca " + pki_ + "root.pem\ncert " + pki_ +
                                   "alice.pem\nkey " + pki_ + "alicekey.pem\n"},
        };
        for (auto& f : brix::test::grid_credential_files(pki_)) o.files.push_back(f);
        o.env = {"BRIX_PORT_DIR=" + ports_};
        std::string err;
        ASSERT_TRUE(console_.start(o, &err)) << err;
        std::string e;
        ASSERT_TRUE(client_.connect(console_.port(), pki_ + "root.pem", pki_ + "alice.pem", pki_ + "alicekey.pem", &e))
            << e;
    }

    void TearDown() override {
        console_.stop();
        sesim_.reset();
        ports_dir_.reset();
    }

    std::string run(const std::string& script) {
        EXPECT_TRUE(client_.send(script));
        return client_.read_reply(20000);
    }

    std::string pki_, ports_;
    std::unique_ptr<brix::test::TempDir> ports_dir_;
    brix::test::PlixInstance upstream_, console_;
    std::unique_ptr<brix::test::Process> sesim_;
    brix::test::TlsClient client_;
};

TEST_F(ConsoleReaders, ScriptsReachGridSerialAndRemoteReaders) {
    start_console("vimbor");
    // The grid slot leads the table (SEID 1006, its remote slot), then the readers of
    // cardconfig.txt in file order.
    EXPECT_EQ(run("BEGIN\r\nLIST\r\nEND\r\n"), "BEGIN \r\n+004 001 1006 0 1 2 999 \r\nEND\r\n")
        << console_.process().output();
    EXPECT_EQ(run("BEGIN all\r\n"
                  "POWERON 1006 APPEND\r\nAPDU 1006 00A4040000 APPEND\r\n"
                  "POWERON 1 APPEND\r\nAPDU 1 00A4040000 APPEND\r\nAPDU 1 80CA010100 APPEND\r\n"
                  "POWERON 2 APPEND\r\nAPDU 2 00A4040000\r\nEND\r\n"),
              "BEGIN all\r\n+008 001 SEID 1006 has been powered on\r\n+006 002 9000\r\n"
              "+008 003 SEID 1 has been powered on\r\n+006 004 9000\r\n+006 005 48656C6C6F9000\r\n"
              "+008 006 SEID 2 has been powered on\r\n+006 007 9000\r\nEND\r\n")
        << console_.process().output();
    // The grid slot's trace: the connection, the script it sent, the time it took.
    brix::test::Process& out = console_.process();
    EXPECT_TRUE(out.wait_for("SSL Connection opened\n", 3000)) << out.output();
    EXPECT_NE(out.output().find("BEGIN WINSCARD\r\nAPDU 1006 00A4040000\r\nEND\r\n"), std::string::npos);
    EXPECT_NE(out.output().find(" ms\n"), std::string::npos);
    // Upstream, one session powered 1006 (the grid slot), another 1005 (the reader).
    EXPECT_TRUE(upstream_.process().wait_for("i2c006 is powerup", 3000)) << upstream_.process().output();
    EXPECT_TRUE(upstream_.process().wait_for("i2c005 is powerup", 3000));

    // Power-off closes the grid connection; the upstream session ends with it.
    EXPECT_EQ(run("BEGIN\r\nSHUTDOWN 1006\r\nEND\r\n"), "BEGIN \r\n+007 001 SEID 1006 has been powered off\r\nEND\r\n");
    EXPECT_TRUE(out.wait_for("SSL Connection closed\n", 3000)) << out.output();
    EXPECT_TRUE(upstream_.process().wait_for("1 secure elements has been powered off", 5000))
        << upstream_.process().output();
}

TEST_F(ConsoleReaders, AGridKeyThatDoesNotOpenFailsThePowerOn) {
    start_console("not-the-password");
    EXPECT_EQ(run("BEGIN\r\nPOWERON 1006\r\nEND\r\n"), "BEGIN \r\n-908 001 POWERON SEID 1006 system error\r\nEND\r\n");
    brix::test::Process& out = console_.process();
    EXPECT_TRUE(out.wait_for("Error loading client key from file\nError creating OPENSSL CTX\n", 3000)) << out.output();
    EXPECT_EQ(out.output().find("not-the-password"), std::string::npos) << "a key password is never printed";
    // The session goes on: the other readers still serve it.
    EXPECT_EQ(run("BEGIN\r\nPOWERON 2\r\nEND\r\n"), "BEGIN \r\n+008 001 SEID 2 has been powered on\r\nEND\r\n");
}

}  // namespace
