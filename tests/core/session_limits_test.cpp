// What a relay client counts as: the one address of an IPv4 client, the /64 network of
// an IPv6 client.
#include "core/session_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string key_of(const char* text) {
    sockaddr_storage s{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
        s.ss_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr), 1) << text;
        s.ss_family = AF_INET6;
    }
    return brix::client_address_key(reinterpret_cast<const sockaddr*>(&s));
}

TEST(ClientAddressKey, OneIpv4AddressOrOneIpv6Network) {
    // The 2001:db8:1:2 pair agrees in its first 64 bits and differs only after them. ::1 and ::2
    // share the all-zero /64, which must still not equal an IPv4 key.
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", true},
        {"::1", "0.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(key_of(c.a) == key_of(c.b), c.same);
    }
}

}  // namespace
