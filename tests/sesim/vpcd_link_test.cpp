// VpcdLink against a stand-in for pcscd's vpcd driver on a loopback port: the
// framing, the control commands, and reconnection after either side drops.
#include "sesim/vpcd_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "sesim/config.h"

namespace sesim {
namespace {

// Plays the driver's end of the link: it listens on loopback, and the link under test connects to
// it as the card. VpcdLinkTest runs the link on a second thread while the test body calls
// accept_card, then send and receive, on the one connection held in conn_. Waits for a connection
// or for bytes are bounded by poll.
class FakeDriver {
public:
    FakeDriver() {
        listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        // sin_port stays 0 from the initializer, so bind lets the kernel pick a free port;
        // getsockname then writes it back into a.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    int port() const { return port_; }

    bool accept_card() {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return false;
        conn_.reset(::accept(listener_.get(), nullptr, nullptr));
        return conn_.valid();
    }
    void hang_up() { conn_.reset(); }

    void send(const Bytes& msg) {
        // The length goes first as two bytes, high byte first: a 5-byte APDU is sent as 00 05 and
        // its bytes. Two bytes limit a message to 65535.
        Bytes framed = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
        framed.insert(framed.end(), msg.begin(), msg.end());
        // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE
        // that ends the test program.
        ASSERT_EQ(::send(conn_.get(), framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
    }
    // The next framed answer as hexadecimal, or "CLOSED" when the card hung up.
    std::string receive() {
        uint8_t head[2];
        if (!read_exact(head, 2)) return "CLOSED";
        Bytes body(static_cast<size_t>(head[0] << 8 | head[1]));
        if (!read_exact(body.data(), body.size())) return "CLOSED";
        return to_hex(body);
    }

private:
    // TCP may deliver a frame in pieces, so this loops until len bytes are in. The 5 seconds apply
    // to each wait; a timeout, an error and a close all give false. With len 0 it returns true at
    // once, so an empty frame reads as "".
    bool read_exact(uint8_t* buf, size_t len) {
        size_t got = 0;
        while (got < len) {
            pollfd p{conn_.get(), POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return false;
            ssize_t n = ::recv(conn_.get(), buf + got, len - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    UniqueFd listener_;
    UniqueFd conn_;
    int port_ = 0;
};

class VpcdLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config cfg;
        std::string err;
        // The test body relies on these rules: 80CA is answered with 019000, and 80FE is refused.
        ASSERT_TRUE(parse_config_text("name vpcdtest\nfixed 80CA 019000\nrefuse 80FE\n", "t", &cfg, &err));
        ASSERT_TRUE(finish_config(&cfg, &err));
        engine_ = std::make_unique<Engine>(cfg.card);
        // The port must be set before the link is built from cfg.vpcd. driver_ is already
        // listening by then.
        cfg.vpcd.port = driver_.port();
        link_ = std::make_unique<VpcdLink>(*engine_, cfg.vpcd);
        thread_ = std::thread([this] { link_->run(stop_); });
    }
    void TearDown() override {
        // The thread uses link_ and stop_, so it has to end before the members are destroyed.
        // joinable() is false if SetUp failed before starting it.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    FakeDriver driver_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<VpcdLink> link_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(VpcdLinkTest, AnswersAtrAndApdusAndComesBackAfterDrops) {
    ASSERT_TRUE(driver_.accept_card());
    driver_.send({VPCD_GET_ATR});
    std::string atr = driver_.receive();
    EXPECT_EQ(atr, to_hex(engine_->atr()));
    EXPECT_NE(atr.find(to_hex(Bytes{'v', 'p', 'c', 'd'})), std::string::npos);

    driver_.send({VPCD_POWER_ON});  // no answer expected: the APDU answer comes next
    driver_.send({0x80, 0xCA, 0x00, 0x00, 0x00});
    EXPECT_EQ(driver_.receive(), "019000");
    driver_.send({VPCD_POWER_OFF});
    driver_.send({0x80, 0xCA, 0x00, 0x00, 0x00});
    EXPECT_EQ(driver_.receive(), "CLOSED") << "a card that is off does not answer";

    ASSERT_TRUE(driver_.accept_card()) << "sesim connects again";
    driver_.send({0x80, 0xCA, 0x00, 0x00});
    EXPECT_EQ(driver_.receive(), "019000") << "a new connection comes up powered";
    driver_.send({0x80, 0xFE, 0x00, 0x00});
    EXPECT_EQ(driver_.receive(), "CLOSED") << "a refused exchange drops the connection";

    ASSERT_TRUE(driver_.accept_card());
    driver_.hang_up();  // the driver side closes
    ASSERT_TRUE(driver_.accept_card());
    // Like power-on, the reset gets no answer, so the next frame read belongs to the APDU.
    driver_.send({VPCD_RESET});
    driver_.send({0x80, 0xCA, 0x00, 0x00});
    EXPECT_EQ(driver_.receive(), "019000");
}

}  // namespace
}  // namespace sesim
