// The listening address of both services, as written in server_port and server_port2.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/net.h"

namespace {

TEST(ListenAddress, ParsedOrRefusedNeverWidened) {
    struct Case {
        const char* text;
        const char* address;  // nullptr: refused
        unsigned port;
    } cases[] = {
        {"127.0.0.1:8888", "127.0.0.1", 8888},
        {"0.0.0.0:1", "0.0.0.0", 1},
        {":8888", "0.0.0.0", 8888},
        {"localhost:65535", "127.0.0.1", 65535},
        {"127.0.0.2", "127.0.0.2", 443},  // no port: the service's own default
        {"", "0.0.0.0", 443},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:70000", nullptr, 0},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:http", nullptr, 0},
        {"127.0.0.1:80x", nullptr, 0},
        {"127.0.0.1:-80", nullptr, 0},
        {"127.0.0.1:+80", nullptr, 0},
        {"127.0.0.1:123456", nullptr, 0},
        {"127.0.0.1:8888:1", nullptr, 0},
        {"127.1:8888", nullptr, 0},
        {"256.0.0.1:8888", nullptr, 0},
        {"nosuchhost.invalid:8888", nullptr, 0},
        {"[::1]:8888", "[::1]", 8888},
        {"[::]:8889", "[::]", 8889},
        {"[2001:db8::5]", "[2001:db8::5]", 443},  // brackets without a port
        {"2001:db8::5", "[2001:db8::5]", 443},    // a bare IPv6 address takes no port
        {"::1", "[::1]", 443},
        {"[::ffff:127.0.0.1]:8888", "[::ffff:127.0.0.1]", 8888},
        {"[::1]8888", nullptr, 0},
        {"[::1:8888", nullptr, 0},
        {"[::1]:", nullptr, 0},
        {"[::1]:0", nullptr, 0},
        {"[127.0.0.1]:8888", "127.0.0.1", 8888},
        {"[fe80::1%nosuchif]:8888", nullptr, 0},
        {"2001:db8::5::8888", nullptr, 0},  // two "::": no address
        {"[localhost]:8888", "127.0.0.1", 8888},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        brix::NetAddress addr;
        unsigned port = 0;
        std::string why;
        int rc = brix::parse_listen_address(c.text, 443, &addr, &port, &why);
        // A refusal is -1 plus a reason in why. The continue is needed because the checks below
        // compare with c.address, which is null here.
        if (!c.address) {
            EXPECT_EQ(rc, -1);
            EXPECT_FALSE(why.empty());
            continue;
        }
        // A failed ASSERT leaves the whole test, so the rows after it are not tried.
        ASSERT_EQ(rc, 0) << why;
        EXPECT_EQ(brix::address_text(addr.get()), c.address);
        // The port comes back twice, on its own and inside the address, and both must agree.
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(addr.port(), c.port);
    }
}

// Dotted decimal as inet_ntop writes it, whatever the number of digits of each byte.
TEST(ListenAddress, Ipv4TextIsInetNtops) {
    for (unsigned v = 0; v < 256; ++v) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v),
                                  static_cast<uint8_t>(v * 7 % 256), static_cast<uint8_t>(v % 10)};
        // sin_addr is in network byte order, so bytes[0] is the first number of the text on any
        // host.
        std::memcpy(&a.sin_addr, bytes, sizeof bytes);
        char want[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, &a.sin_addr, want, sizeof want), nullptr);
        EXPECT_EQ(brix::address_text(reinterpret_cast<const sockaddr*>(&a)), want);
    }
}

}  // namespace
