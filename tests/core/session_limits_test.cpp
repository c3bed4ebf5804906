// What a relay client counts as: the one address of an IPv4 client, the /64 network of
// an IPv6 client; what a session holds from its sid on and gives back at its end, and the
// lines that tell its start and end.
#include "core/session_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/server.h"
#include "core/session_log.h"
#include "core/session_registry.h"
#include "core/session_scope.h"
#include "core/settings.h"
#include "platform/net.h"
#include "tests/support/net.h"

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

// The relay's and the handshakes' limits per address, each set to limit for the test.
class AddressLimits : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.max_relay_per_address = 2;
        settings_.max_handshakes_per_address = 1;
    }
    brix::Settings settings_;
    brix::SessionCounts counts_;
    brix::SessionRegistry registry_;
};

// A place counts against its own kind's limit only, is given back once (moved, only the
// last holder gives it back; released by hand, not again at its end).
TEST_F(AddressLimits, PlacesAreGivenBackOnceByTheirLastHolder) {
    using brix::AddressPlace;
    const std::string key = key_of("198.51.100.7");
    int open = -1;
    {
        AddressPlace first, second, third;
        ASSERT_TRUE(first.take(counts_, settings_, AddressPlace::kRelay, key, &open));
        ASSERT_TRUE(second.take(counts_, settings_, AddressPlace::kRelay, key, &open));
        EXPECT_EQ(open, 1);
        EXPECT_FALSE(third.take(counts_, settings_, AddressPlace::kRelay, key, &open));
        EXPECT_EQ(open, 2);
        // The handshakes count apart.
        AddressPlace handshake;
        EXPECT_TRUE(handshake.take(counts_, settings_, AddressPlace::kHandshake, key, &open));
        EXPECT_EQ(open, 0);

        AddressPlace moved(std::move(first));
        AddressPlace assigned;
        assigned = std::move(second);
        // The refused place and the moved-from ones give nothing back.
        third = AddressPlace();
        first.release();
        EXPECT_FALSE(AddressPlace().take(counts_, settings_, AddressPlace::kRelay, key, &open));
        EXPECT_EQ(open, 2);
        assigned.release();
        AddressPlace again;
        EXPECT_TRUE(again.take(counts_, settings_, AddressPlace::kRelay, key, &open));
        EXPECT_EQ(open, 1);
    }
    AddressPlace after;
    EXPECT_TRUE(after.take(counts_, settings_, AddressPlace::kRelay, key, &open));
    EXPECT_EQ(open, 0) << "a place outlived its holders";
    EXPECT_TRUE(AddressPlace().take(counts_, settings_, AddressPlace::kHandshake, key, &open));
    EXPECT_EQ(open, 0) << "the handshake place outlived its holder";
}

// A scope takes the next sid and counts its session open; the end gives back the
// address place and the count once, whether told (close) or not (destruction), and the
// registry lists the session from list until its end.
TEST_F(AddressLimits, SessionScopeGivesEverythingBackOnce) {
    using brix::AddressPlace;
    using brix::SessionScope;
    const std::string key = key_of("203.0.113.9");
    counts_.continue_from(40);
    const int open_before = counts_.open_count();
    const uint64_t total_before = registry_.counts(brix::Service::kRelay).total;
    int open = -1;
    {
        SessionScope told(counts_, registry_, brix::Service::kRelay);
        auto untold = std::make_unique<SessionScope>(counts_, registry_, brix::Service::kRelay);
        EXPECT_EQ(told.sid(), 41);
        EXPECT_EQ(untold->sid(), 42);
        EXPECT_EQ(counts_.counter(), 42);
        EXPECT_EQ(counts_.open_count(), open_before + 2);

        AddressPlace a, b;
        ASSERT_TRUE(a.take(counts_, settings_, AddressPlace::kRelay, key, &open));
        ASSERT_TRUE(b.take(counts_, settings_, AddressPlace::kRelay, key, &open));
        told.hold(std::move(a));
        untold->hold(std::move(b));
        told.list(-1);
        EXPECT_EQ(registry_.counts(brix::Service::kRelay).open, 1);
        EXPECT_EQ(registry_.counts(brix::Service::kRelay).total, total_before + 1);

        EXPECT_EQ(told.close(), open_before + 1);
        EXPECT_EQ(told.close(), open_before + 1) << "a second close counted again";
        EXPECT_TRUE(AddressPlace().take(counts_, settings_, AddressPlace::kRelay, key, &open));
        EXPECT_EQ(open, 1);
        // Closed but still listed until it goes, as a relay session is while it ends.
        EXPECT_EQ(registry_.counts(brix::Service::kRelay).open, 1);

        untold.reset();
        EXPECT_EQ(counts_.open_count(), open_before);
        EXPECT_TRUE(AddressPlace().take(counts_, settings_, AddressPlace::kRelay, key, &open));
        EXPECT_EQ(open, 0);
    }
    EXPECT_EQ(registry_.counts(brix::Service::kRelay).open, 0);
    EXPECT_EQ(counts_.open_count(), open_before);
}

// Both services' start and end lines, built from the two ends of the connection: the
// local end first, the client's after "from".
TEST(SessionLines, ConnectAndEndLinesOfBothServices) {
    int port = 0;
    brix::UniqueFd listening(brix::test::listen_loopback(4, &port));
    ASSERT_TRUE(listening.valid());
    const std::string where = "127.0.0.1:" + std::to_string(port);
    brix::UniqueFd client = brix::connect_tcp(where);
    ASSERT_TRUE(client.valid());
    brix::UniqueFd served(accept(listening.get(), nullptr, nullptr));
    ASSERT_TRUE(served.valid());
    std::string own;
    int client_port = 0;
    brix::local_endpoint(client.get(), &own, &client_port);
    const std::string from = "127.0.0.1:" + std::to_string(client_port);

    const brix::SessionConnectLine line("04/01/2027 10:11:12", served.get());
    const struct {
        const char* what;
        std::string who, ids, text;
    } cases[] = {
        {"PLIX", "CN=alice ", "uid=0, sid=3, log=7",
         "(04/01/2027 10:11:12) Client (" + where + ") CN=alice is connected (uid=0, sid=3, log=7) from " + from},
        {"relay", "", "sid=4", "(04/01/2027 10:11:12) Client (" + where + ") is connected (sid=4) from " + from},
        {"relay on the shared console", " ", "sid=4",
         "(04/01/2027 10:11:12) Client (" + where + ")  is connected (sid=4) from " + from},
    };
    for (const auto& c : cases) EXPECT_EQ(line.text(c.who, c.ids), c.text) << c.what;
    EXPECT_EQ(brix::session_end_text("04/01/2027 10:11:13", 12, 2),
              "(04/01/2027 10:11:13) End of session (sid=12), 2 secure elements has been powered off");
}

}  // namespace
