// Every network path of the project over a poor link: a proxy that delivers each chunk
// in pieces of 1 to 64 bytes, each tens of milliseconds late. A PLIX client reaches the
// console server through it, and the console server reaches its grid server and the
// server of its remote reader through it too; a relay client reaches the relay through
// it; a PC/SC program reaches a remote reader through the drop-in over it.
#include "tests/support/poor_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/net.h"
#include "tests/relay/tls_client.h"
#include "tests/support/files.h"
#include "tests/support/plix_instance.h"
#include "tests/support/serial_sesim.h"
#include "tests/support/tls_client.h"

using brix::test::PoorLink;

namespace {

const char kAid[] = "A000000001544C53";
const char kPsk[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

brix::test::Bytes psk() {
    brix::test::Bytes b;
    for (size_t i = 0; i + 2 < sizeof kPsk; i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(kPsk + i, 2), nullptr, 16)));
    return b;
}

class PoorLinks : public testing::Test {
protected:
    void SetUp() override {
        pki_ = brix::test::make_test_pki();
        ASSERT_FALSE(pki_.empty());
        brix::test::PlixInstanceOptions up;
        up.program = BRIXD;
        up.pki = pki_;
        std::string err;
        ASSERT_TRUE(upstream_.start(up, &err)) << err;
        upstream_link_ = std::make_unique<PoorLink>(upstream_.port());
    }
    void TearDown() override {
        console_.stop();
        sesim_.reset();
        ports_dir_.reset();
    }

    // The console server: SEID 1006 a grid slot and SEID 2 a remote reader, both of the
    // upstream server behind the poor link; SEID 1 sesim on a serial line, with its TLS
    // application named tls01 for the relay.
    void start_console(const std::string& extra = "") {
        ports_dir_ = std::make_unique<brix::test::TempDir>("/tmp/brixports.");
        ports_ = ports_dir_->dir();
        ASSERT_TRUE(brix::test::write_file(ports_ + "/sesim.conf", std::string("name card01\ndata 80CA0101 48656C6C6F\n"
                                                                               "tls_applet ") +
                                                                       kAid + "\ntls_psk " + kPsk + "\n"));
        std::string sesim_output;
        sesim_ = brix::test::start_serial_sesim(SESIM, ports_ + "/sesim.conf", ports_ + "/COM1", &sesim_output);
        ASSERT_TRUE(sesim_) << sesim_output;

        relay_port_ = brix::test::free_port();
        brix::test::PlixInstanceOptions o;
        o.program = BRIX_CONSOLE_LIB;
        o.pki = pki_;
        o.extra_config = "i2c_max_devices 0\nis_external_grid yes\ngrid_server 127.0.0.1\ngrid_port " +
                         std::to_string(upstream_link_->port()) +
                         "\ngrid_first_slot 1006\ngrid_password vimbor\nenable_tls_se yes\ndouble_wait_time 0\n"
                         "server_port2 127.0.0.1:" +
                         std::to_string(relay_port_) + "\n" + extra;
        o.files = {
            {"cardconfig.txt", "seid COM1/card\nseid " + upstream_link_->address() + "/1005\nca " + pki_ +
                                   "root.pem\ncert " + pki_ + "alice.pem\nkey " + pki_ + "alicekey.pem\n"},
            {"config/sen_1.txt", std::string("tls01 ") + kAid + "\n"},
        };
        for (auto& f : brix::test::grid_credential_files(pki_)) o.files.push_back(f);
        o.env = {"BRIX_PORT_DIR=" + ports_};
        std::string err;
        ASSERT_TRUE(console_.start(o, &err)) << err;
        plix_link_ = std::make_unique<PoorLink>(console_.port());
        relay_link_ = std::make_unique<PoorLink>(relay_port_);
    }

    std::unique_ptr<brix::test::TlsClient> plix_client() {
        auto c = std::make_unique<brix::test::TlsClient>();
        std::string err;
        EXPECT_TRUE(c->connect(plix_link_->port(), pki_ + "root.pem", pki_ + "alice.pem", pki_ + "alicekey.pem", &err))
            << err;
        return c;
    }

    std::string pki_, ports_;
    std::unique_ptr<brix::test::TempDir> ports_dir_;
    int relay_port_ = 0;
    brix::test::PlixInstance upstream_, console_;
    std::unique_ptr<brix::test::Process> sesim_;
    std::unique_ptr<PoorLink> upstream_link_, plix_link_, relay_link_;
};

TEST_F(PoorLinks, EveryAnswerRightAndNothingLeftPowered) {
    start_console();
    {
        auto c = plix_client();
        ASSERT_TRUE(
            c->send("BEGIN pieces\r\n"
                    "POWERON 1006 APPEND\r\nAPDU 1006 00A4040000 APPEND\r\n"
                    "POWERON 1 APPEND\r\nAPDU 1 00A4040000 APPEND\r\nAPDU 1 80CA010100 APPEND\r\n"
                    "POWERON 2 APPEND\r\nAPDU 2 00A4040000\r\nEND\r\n"
                    "BEGIN second\r\nECHO two-in-one-read\r\nEND\r\n"));
        EXPECT_EQ(c->read_reply(30000),
                  "BEGIN pieces\r\n+008 001 SEID 1006 has been powered on\r\n+006 002 9000\r\n"
                  "+008 003 SEID 1 has been powered on\r\n+006 004 9000\r\n+006 005 48656C6C6F9000\r\n"
                  "+008 006 SEID 2 has been powered on\r\n+006 007 9000\r\nEND\r\n")
            << console_.process().output();
        EXPECT_EQ(c->read_reply(30000), "BEGIN second\r\n+009 001 two-in-one-read\r\nEND\r\n");
        ASSERT_TRUE(c->send("BEGIN\r\nQUIT\r\nEND\r\n"));
        EXPECT_TRUE(c->closed_by_peer(30000));
    }
    brix::test::Process& out = console_.process();
    EXPECT_TRUE(out.wait_for("3 secure elements has been powered off", 30000)) << out.output();
    // Upstream, the grid slot's and the remote reader's sessions end with them.
    EXPECT_TRUE(upstream_.process().wait_for("1 secure elements has been powered off", 30000))
        << upstream_.process().output();

    // The relay: a TLS 1.3 session with the element's TLS application, record by record.
    {
        brix::UniqueFd fd = brix::connect_tcp(relay_link_->address());
        ASSERT_TRUE(fd.valid());
        timeval tv{30, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        brix::test::ClientOptions opt;
        opt.server_name = "tls01";
        opt.psk = psk();
        brix::test::Tls13Client c(opt, fd.get());
        ASSERT_EQ(c.handshake(), 1) << out.output();
        ASSERT_TRUE(c.write("hello in pieces\r\n"));
        EXPECT_EQ(c.read(), "hello in pieces\r\n");
        SSL_shutdown(c.ssl());
    }
    EXPECT_TRUE(out.wait_for("End of session (sid=2), 1 secure elements has been powered off\n", 30000))
        << out.output();
}

// A client whose link goes silent mid-session ends at its own time limit (the session
// lifetime) and powers off what it held; another client of the same server over the
// same link is served all along, and then takes the slot.
TEST_F(PoorLinks, ASilentPeerEndsOnlyItsOwnSession) {
    start_console("server_timeout 6000\n");
    auto quiet = plix_client();
    ASSERT_TRUE(quiet->send("BEGIN\r\nPOWERON 1\r\nEND\r\n"));
    ASSERT_EQ(quiet->read_reply(30000), "BEGIN \r\n+008 001 SEID 1 has been powered on\r\nEND\r\n");
    plix_link_->go_silent(0);
    auto busy = plix_client();
    brix::test::Process& out = console_.process();
    const std::string ended = "End of session (sid=1), 1 secure elements has been powered off\n";
    for (int i = 0; i < 40 && !out.wait_for(ended, 10); ++i) {
        ASSERT_TRUE(busy->send("BEGIN\r\nPOWERON 2 APPEND\r\nAPDU 2 00A4040000\r\nEND\r\n"));
        std::string reply = busy->read_reply(30000);
        ASSERT_NE(reply.find("+006 002 9000\r\n"), std::string::npos) << reply << out.output();
    }
    ASSERT_TRUE(out.wait_for(ended, 10)) << out.output();
    EXPECT_NE(out.output().find("Timeout (sid=1)\n"), std::string::npos) << out.output();
    ASSERT_TRUE(busy->send("BEGIN\r\nPOWERON 1\r\nEND\r\n"));
    EXPECT_EQ(busy->read_reply(30000), "BEGIN \r\n+008 001 SEID 1 has been powered on\r\nEND\r\n");
}

// An unmodified PC/SC program, through the drop-in, to a remote reader over the link.
TEST_F(PoorLinks, RemoteReaderThroughTheDropin) {
    ports_dir_ = std::make_unique<brix::test::TempDir>("/tmp/brixports.");
    ports_ = ports_dir_->dir();
    ASSERT_TRUE(brix::test::write_file(ports_ + "/cardconfig.txt", "seid " + upstream_link_->address() + "/1005\nca " +
                                                                       pki_ + "root.pem\ncert " + pki_ +
                                                                       "alice.pem\nkey " + pki_ + "alicekey.pem\n"));
    brix::test::Process p({VREADER_PCSC_CLIENT}, "",
                          {std::string("LD_LIBRARY_PATH=") + VREADER_DROPIN_DIR,
                           "BRIX_CARDCONFIG=" + ports_ + "/cardconfig.txt", "BRIX_PORT_DIR=" + ports_});
    ASSERT_EQ(p.wait_exit(60000), 0) << p.output();
    EXPECT_NE(p.output().find("response: 90 00\n"), std::string::npos) << p.output();
    EXPECT_TRUE(upstream_.process().wait_for("1 secure elements has been powered off", 30000))
        << upstream_.process().output();
}

}  // namespace
