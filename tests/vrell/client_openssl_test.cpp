// vrell -c against openssl s_server with an external PSK: the binder, the key
// schedule and both suites must agree with OpenSSL's, or nothing gets through.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/poor_link.h"
#include "tests/vrell/process.h"

using brix::test::OpensslServer;

namespace {

const std::string kPsk = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::vector<std::string> server_args(const std::string& psk, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-nocert",
                                  "-psk",
                                  psk,
                                  "-psk_identity",
                                  "Client_identity",
                                  "-groups",
                                  "P-256",
                                  "-ciphersuites",
                                  "TLS_AES_128_CCM_SHA256:TLS_AES_128_GCM_SHA256",
                                  "-rev"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

std::vector<std::string> client(int port, const std::string& suite, std::vector<std::string> extra) {
    std::vector<std::string> a = {VRELL_PROGRAM, "-c",   "-h", "127.0.0.1",  "-p", std::to_string(port),
                                  "-S",          "test", "-H", "psk" + kPsk, "-H", "noim",
                                  "-l",          suite};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

struct SuiteCase {
    const char* option;
    const char* openssl_name;
};

// Test names show the suite, not the bytes of the case.
void PrintTo(const SuiteCase& c, std::ostream* os) {
    *os << c.openssl_name;
}

class BothSuites : public ::testing::TestWithParam<SuiteCase> {};

// OpenSSL sends a ChangeCipherSpec and two session tickets after our Finished: the
// first is answered, the tickets are skipped before the reply.
TEST_P(BothSuites, ScriptLineGetsTheServersAnswer) {
    OpensslServer srv;
    ASSERT_TRUE(srv.start(server_args(kPsk)));
    brix::test::RunResult r = brix::test::run(client(srv.port(), GetParam().option, {"-H", "*hello", "-H", "@002abc"}));
    std::string log = srv.stop();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ConnectTo: test@127.0.0.1:" + std::to_string(srv.port()) + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Using Sofware Identity Module\n"), std::string::npos);
    EXPECT_NE(r.out.find("TLS1.3 Client test is connected in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Send: hello\r\nRecv: olleh\n"), std::string::npos) << r.out;
    // "@002" sends its line twice, each with its own reply.
    size_t first = r.out.find("Send: abc\r\nRecv: cba\n");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Send: abc\r\nRecv: cba\n", first + 1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TLS1.3 Disconnected from test\n"), std::string::npos);
    EXPECT_NE(log.find(std::string("Ciphersuite: ") + GetParam().openssl_name), std::string::npos) << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

// A server on IPv6: its address bare or in brackets, and a name.
TEST(ClientOverIpv6, AddressBareOrInBrackets) {
    OpensslServer srv;
    ASSERT_TRUE(srv.start(server_args(kPsk), "[::1]"));
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        std::vector<std::string> argv = client(srv.port(), "aesgcm", {"-H", "*hello"});
        *std::find(argv.begin(), argv.end(), "127.0.0.1") = host;
        brix::test::RunResult r = brix::test::run(argv);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Send: hello\r\nRecv: olleh\n"), std::string::npos) << r.out;
    }
    srv.stop();
}

// Records that arrive in pieces of 1 to 64 bytes, each late, both ways: the handshake and
// the exchange go through whole.
TEST(ClientOverAPoorLink, RecordsInPieces) {
    OpensslServer srv;
    ASSERT_TRUE(srv.start(server_args(kPsk)));
    brix::test::PoorLink link(srv.port());
    brix::test::RunResult r = brix::test::run(
        client(link.port(), "aesgcm", {"-H", "timeout30", "-H", "*hello", "-H", "*" + std::string(3000, 'x')}));
    srv.stop();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Send: hello\r\nRecv: olleh\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Recv: " + std::string(3000, 'x') + "\n"), std::string::npos) << r.out;
}

// A padded reply, and records as large as OpenSSL makes them.
TEST_P(BothSuites, PaddedAndLargeRecordsAreRead) {
    OpensslServer srv;
    ASSERT_TRUE(srv.start(server_args(kPsk, {"-record_padding", "512"})));
    std::string big(4000, 'x');
    big += "end";
    brix::test::RunResult r = brix::test::run(client(srv.port(), GetParam().option, {"-H", "*" + big, "-H", "*short"}));
    srv.stop();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Recv: dne" + std::string(4000, 'x') + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Recv: trohs\n"), std::string::npos) << r.out;
}

// A server that rotates its keys: "K" makes s_server update its keys and ask for
// ours, "k" only update its own. vrell follows each and answers the request with a
// KeyUpdate of its own; the lines after each still go through both ways.
TEST_P(BothSuites, KeyUpdatesFromTheServerAreFollowed) {
    OpensslServer srv;
    std::vector<std::string> args = server_args(kPsk, {"-msg"});
    args.erase(std::find(args.begin(), args.end(), "-rev"));  // s_server sends what the test says
    ASSERT_TRUE(srv.start(args));
    brix::test::RunResult r;
    std::thread client_run([&] {
        r = brix::test::run(client(srv.port(), GetParam().option,
                                   {"-H", "timeout10", "-H", "*alpha", "-H", "*bravo", "-H", "*charlie"}));
    });
    const struct {
        const char* heard;
        const char* command;
        const char* reply;
    } steps[] = {
        {"alpha", "K\n", "reply alpha\n"}, {"bravo", "k\n", "reply bravo\n"}, {"charlie", nullptr, "reply charlie\n"}};
    size_t updates = 0;
    for (const auto& step : steps) {
        EXPECT_TRUE(srv.wait_for(step.heard)) << step.heard << srv.output();
        if (step.command) {
            srv.say(step.command);
            EXPECT_TRUE(srv.wait_for(">>> TLS 1.3, Handshake [length 0005], KeyUpdate", ++updates)) << srv.output();
        }
        srv.say(step.reply);
    }
    client_run.join();
    std::string log = srv.stop();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    for (const char* word : {"alpha", "bravo", "charlie"})
        EXPECT_NE(r.out.find(std::string("Send: ") + word + "\r\nRecv: reply " + word + "\n"), std::string::npos)
            << r.out;
    // Our answer to "K", the one KeyUpdate the server received.
    const std::string received = "<<< TLS 1.3, Handshake [length 0005], KeyUpdate";
    EXPECT_NE(log.find(received), std::string::npos) << log;
    EXPECT_EQ(log.find(received, log.find(received) + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Client, BothSuites,
                         ::testing::Values(SuiteCase{"aesgcm", "TLS_AES_128_GCM_SHA256"},
                                           SuiteCase{"TLS_AES_128_CCM_SHA256", "TLS_AES_128_CCM_SHA256"}),
                         [](const auto& info) { return std::string(info.param.option[3] == 'g' ? "Gcm" : "Ccm"); });

TEST(Client, ConsoleSendsWordsUntilBang) {
    OpensslServer srv;
    ASSERT_TRUE(srv.start(server_args(kPsk)));
    brix::test::RunResult r = brix::test::run(client(srv.port(), "aesgcm", {"-H", "console"}), "one two\n!\nthree\n");
    srv.stop();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Send (! or : to exit)\nRecv:\neno\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Recv:\nowt\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("eerht"), std::string::npos) << r.out;
}

TEST(Client, ScriptLinesOfEveryKind) {
    OpensslServer srv;
    ASSERT_TRUE(srv.start(server_args(kPsk)));
    brix::test::RunResult r = brix::test::run(
        client(srv.port(), "aesgcm", {"-H", "##ABC0102", "-H", "*=400", "-H", "*x", "-H", "*!", "-H", "*never"}));
    srv.stop();
    EXPECT_EQ(r.code, 0) << r.err;
    // A binary line: the command text and the decoded bytes go out, the reply
    // comes back in hexadecimal without its last two bytes.
    EXPECT_NE(r.out.find("Send: #ABC0102\r\nRecv: 02014342\r\nin "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Send: x\r\nRecv: x\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("never"), std::string::npos) << r.out;
    EXPECT_GE(r.ms, 400);
}

TEST(Client, QuietKeepsOnlyTheReplies) {
    OpensslServer srv;
    ASSERT_TRUE(srv.start(server_args(kPsk)));
    brix::test::RunResult r = brix::test::run(client(srv.port(), "aesgcm", {"-H", "quiet", "-H", "*hello"}));
    srv.stop();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "olleh\n");
}

TEST(Client, BannerWaitsForOneMessageThenTheScriptRuns) {
    OpensslServer srv;
    ASSERT_TRUE(srv.start(server_args(kPsk)));
    // s_server says nothing first: the banner's wait ends the loop at the time limit.
    brix::test::RunResult r =
        brix::test::run(client(srv.port(), "aesgcm", {"-H", "timeout1", "-H", "banner", "-H", "*x"}));
    srv.stop();
    EXPECT_NE(r.out.find("\nRecv: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Send: x"), std::string::npos) << r.out;
    EXPECT_LT(r.ms, 3000);
}

TEST(Client, NothingToSendClosesAtOnce) {
    OpensslServer srv;
    ASSERT_TRUE(srv.start(server_args(kPsk)));
    brix::test::RunResult r = brix::test::run(client(srv.port(), "aesgcm", {}));
    std::string log = srv.stop();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("ClientSession with test opened in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TLS1.3 Disconnected from test\n"), std::string::npos) << r.out;
    EXPECT_LT(r.ms, 1000);
    // The close was orderly: OpenSSL saw close_notify, not a dropped connection.
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

TEST(Client, WrongPskFailsTheHandshake) {
    OpensslServer srv;
    ASSERT_TRUE(srv.start(server_args("ff" + kPsk.substr(2))));
    brix::test::RunResult r = brix::test::run(client(srv.port(), "aesgcm", {"-H", "*hello"}));
    srv.stop();
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("TLS1.3 Connection Failed with with test\n"), std::string::npos) << r.out;
}

// OpenSSL answers a group it does not have with an alert, never a retry request.
TEST(Client, ServerWithoutP256AnswersAnAlertAndTheClientFails) {
    OpensslServer srv;
    std::vector<std::string> args = server_args(kPsk);
    args[6] = "X25519";
    ASSERT_TRUE(srv.start(args));
    brix::test::RunResult r = brix::test::run(client(srv.port(), "aesgcm", {"-H", "*hello"}));
    srv.stop();
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("TLS1.3 Connection Failed with with test\n"), std::string::npos) << r.out;
    EXPECT_LT(r.ms, 4000);
}

TEST(Client, NobodyListeningFailsToConnect) {
    brix::test::RunResult r = brix::test::run(client(brix::test::free_port(), "aesgcm", {}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Connection to Server Failed !!!\n"), std::string::npos) << r.out;
}

}  // namespace
