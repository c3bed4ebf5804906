// The reader layer of HW 0 in process: its cardconfig.txt rules, and its readers as
// TLS sessions to sesim's PLIXL peer (running in a thread of this test).
#include "vrell/reader_layer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "sesim/config.h"
#include "sesim/engine.h"
#include "sesim/plixl_peer.h"
#include "vrell/identity_module.h"

namespace {

const std::string kPsk = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The PSK of the TLS session to the peer. It differs from the module's kPsk, so a reader line
// given kPsk is one that the peer must refuse.
const std::string kPeerPsk = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0";
const std::string kImAid = "010203040500";

std::string write_file(const std::string& text) {
    char name[] = "/tmp/vrell_cardconfig_XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    // The temporary stream closes at the end of the statement, so the text is on disk when the
    // name is returned. The caller removes the file.
    std::ofstream(name) << text;
    return name;
}

std::string reader_line(const char* key, int port, const std::string& name, const std::string& psk = kPeerPsk) {
    return std::string(key) + " -h 127.0.0.1 -p " + std::to_string(port) + " -S " + name + " -H psk" + psk + "\n";
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ReaderLayerFile, ReadersFromCmdAndPskLinesWithinTheirBounds) {
    std::string text =
        "/ a comment\n"
        "* another\n"
        "seid COM3/elsewhere\n" +
        reader_line("psk", 4001, "first") + "cmd   -p 4002\t-S second -H psk" + kPeerPsk + "\r\n" + "cmd " +
        std::string(1100, 'x') + "\n" +  // longer than a line may be: skipped whole
        "psk -H unknownword\n" +         // refused options
        "psk -H im -S needs_a_module\n";
    // These 16 lines follow two accepted readers, which makes 18. r3 to r16 fill the table up to
    // 16, and r17 and r18 are refused.
    for (int i = 3; i <= 18; ++i) text += reader_line("psk", 4000 + i, "r" + std::to_string(i));
    // A bare cmd ends the list. The reader after it must not even be refused, so the count of
    // refusals below stays at two.
    text += "cmd\n" + reader_line("psk", 4100, "after_the_end");
    std::string path = write_file(text);
    vrell::ReaderLayer layer(path);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_EQ(layer.establish_context(), 0);
    std::vector<std::string> names;
    ASSERT_EQ(layer.list_readers(&names), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(names.size(), vrell::ReaderLayer::kMaxReaders);
    EXPECT_EQ(names[0], "127.0.0.1:4001/first");
    EXPECT_EQ(names[1], "127.0.0.1:4002/second");
    EXPECT_EQ(names[2], "127.0.0.1:4003/r3");
    EXPECT_EQ(names.back(), "127.0.0.1:4016/r16");
    // Standard output is compared whole: the complaints about bad lines may go to standard error
    // alone.
    EXPECT_EQ(out, "SCardEstablishContext\nSCardListReadersA\n");
    EXPECT_NE(err.find("line 6 is longer than 1023 characters"), std::string::npos) << err;
    EXPECT_NE(err.find("Unknown -H option unknownword"), std::string::npos) << err;
    EXPECT_NE(err.find("line 8: a reader's session computes its binder itself"), std::string::npos) << err;
    EXPECT_EQ(count(err, "at most 16 readers"), 2u) << err;
    std::remove(path.c_str());

    vrell::ReaderLayer empty("/nonexistent/cardconfig.txt");
    // A missing file makes establish_context fail. The output is captured just to keep it out of
    // the test log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(empty.establish_context(), -1);
    testing::internal::GetCapturedStdout();
}

// Runs the simulated card and its PLIXL peer on a thread inside the test process, so the readers
// hold real TLS sessions over loopback. The peer works on the engine by reference, and engine_ is
// declared first so that it is destroyed after peer_.
class ReaderLayerPeer : public ::testing::Test {
protected:
    void SetUp() override {
        sesim::Config cfg;
        std::string err;
        // A general applet answers 00CA with 61 28 first and 80CB with 259 bytes.
        std::string text = "im_applet " + kImAid + "\nim_psk " + kPsk +
                           "\nim_pin 4711\n"
                           "applet A000000001\n"
                           "data_chained 00CA " +
                           std::string(80, 'C') + " 0\nfixed 80CB " + std::string(514, 'D') +
                           "9000\n"
                           "plixl_tcp 0\nplixl_psk " +
                           kPeerPsk + "\n";
        // The sizes are chosen to meet the limits: 80 hex digits are 40 bytes, 28 in hex, as in
        // the status 61 28. 514 digits are 257 bytes, and with 9000 the answer has 259, one above
        // the 258 accepted.
        ASSERT_TRUE(sesim::parse_config_text(text, "test", &cfg, &err)) << err;
        ASSERT_TRUE(sesim::finish_config(&cfg, &err)) << err;
        engine_ = std::make_unique<sesim::Engine>(cfg.card);
        peer_ = std::make_unique<sesim::PlixlPeer>(*engine_, cfg.plixl);
        // Listening starts before the thread does, so a failure stops the set-up here and port()
        // can be read as soon as a test begins.
        ASSERT_TRUE(peer_->listen(&err)) << err;
        thread_ = std::thread([this] { peer_->run(stop_); });
    }
    void TearDown() override {
        // The flag has to be set before the join, since run() is given it as its signal to end.
        // The thread is not joinable when the set-up failed before starting it.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return peer_->port(); }

    std::unique_ptr<sesim::Engine> engine_;
    std::unique_ptr<sesim::PlixlPeer> peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The first reader is not there, the second has another PSK: the third answers the
// SELECT and serves the module, its answers within their bounds.
TEST_F(ReaderLayerPeer, FirstReaderThatSelectsServesTheModule) {
    // Each line fails or succeeds at a different stage: nothing is expected to listen on port 1,
    // the second reader reaches the peer with the wrong PSK, and the third matches.
    std::string path = write_file(reader_line("psk", 1, "gone") + reader_line("psk", port(), "otherpsk", kPsk) +
                                  reader_line("cmd", port(), "im01"));
    vrell::ReaderLayer layer(path);
    vrell::ReaderIm im(layer, true);
    testing::internal::CaptureStdout();
    ASSERT_EQ(im.select_at_start(kImAid), 0);
    EXPECT_EQ(im.selected(), "127.0.0.1:" + std::to_string(port()) + "/im01");
    ASSERT_EQ(im.open(kImAid, "4711"), 0);
    uint8_t point[65];
    EXPECT_EQ(vrell::im_getkey(im, 0, point), 0);
    im.close();
    std::string out = testing::internal::GetCapturedStdout();
    // The ATR is 3B, then 04 for four historical bytes, then those bytes: 69 6D 30 31 is im01 in
    // ASCII.
    EXPECT_NE(out.find("SCardStatusA\nAtr: 3B 04 69 6D 30 31 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Tx: 0020000004 4 bytes redacted\n"), std::string::npos) << out;
    // 34373131 is the PIN 4711 in ASCII hex, which must not show anywhere in the trace.
    EXPECT_EQ(out.find("34373131"), std::string::npos) << out;
    EXPECT_NE(out.find("ScardDisconnect\nSCardReleaseContext\n"), std::string::npos) << out;

    // 61 28 brings exactly one GET RESPONSE with the command's class and Le 28.
    testing::internal::CaptureStdout();
    // The same object is opened again after close(), now on the general applet. The empty PIN
    // sends no VERIFY, which is why three transmits are the full count below.
    ASSERT_EQ(im.open("A000000001", ""), 0);
    uint8_t resp[vrell::kImResponseRoom];
    const uint8_t get_data[5] = {0x00, 0xCA, 0x00, 0x00, 0x00};
    int n = im.transmit(get_data, sizeof get_data, resp);
    std::string chained = testing::internal::GetCapturedStdout();
    // 42 is the 40 data bytes plus the status 9000. The intermediate 61 28 shows in the trace but
    // is not part of what the caller gets.
    ASSERT_EQ(n, 42) << chained;
    EXPECT_EQ(brix::bytes_to_hex(resp, 42), std::string(80, 'C') + "9000");
    EXPECT_NE(chained.find("Tx: 00CA000000\nSCardTransmit\nA 00CA000000\r\n6128\r\n"), std::string::npos) << chained;
    EXPECT_NE(chained.find("Tx: 00C0000028\n"), std::string::npos) << chained;
    EXPECT_EQ(count(chained, "SCardTransmit"), 3u) << chained;  // SELECT, 00CA, GET RESPONSE

    // An answer of more than 258 bytes is refused and ends the connection.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const uint8_t too_long[5] = {0x80, 0xCB, 0x00, 0x00, 0x00};
    EXPECT_EQ(im.transmit(too_long, sizeof too_long, resp), -1);
    // The same command succeeded a moment ago. Its failure now shows that the overlong answer
    // closed the connection and did not just fail one call.
    EXPECT_EQ(im.transmit(get_data, sizeof get_data, resp), -1);
    im.close();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("answered more than 258 bytes"), std::string::npos);
    std::remove(path.c_str());
}

// The reader is reachable and has the right PSK, so the SELECT itself is what fails: the AID asked
// for ends in FF, while the module's ends in 00.
TEST_F(ReaderLayerPeer, NoReaderThatSelectsFailsTheStart) {
    std::string path = write_file(reader_line("psk", port(), "im01"));
    vrell::ReaderLayer layer(path);
    vrell::ReaderIm im(layer, false);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(im.select_at_start("0102030405FF"), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no reader answers the SELECT of 0102030405FF"),
              std::string::npos);
    std::remove(path.c_str());
}

}  // namespace
