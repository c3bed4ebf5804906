// The server name read from ClientHellos: real ones from OpenSSL, the same bytes
// damaged, and hand-made hellos for the extension walk.
#include "relay/sni.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/relay/tls_client.h"

using brix::test::Bytes;

namespace {

// Checks which names brix::parse_client_hello_sni returns and which hellos it refuses. The tests
// go through parse, which gives the length of the name, 0 for an empty one or -1 for a refusal,
// and fills the caller's string only when the result is not negative. Hellos come either from
// OpenSSL through openssl_hello or from hello, which wraps chosen extensions in an otherwise fixed
// ClientHello, with sni building the server_name data. Damage is done by overwriting bytes at
// known offsets, so an unaltered hello must parse before the refusal of its altered copies means
// anything.
int parse(const Bytes& record, std::string* name = nullptr) {
    char buf[brix::kServerNameRoom];
    int n = brix::parse_client_hello_sni(record.data(), record.size(), buf);
    if (name && n >= 0) *name = std::string(buf, static_cast<size_t>(n));
    return n;
}

Bytes openssl_hello(const std::string& name) {
    brix::test::ClientOptions opt;
    opt.server_name = name;
    opt.psk = Bytes(32, 7);
    return brix::test::client_hello(opt);
}

// The lengths 127 and 128 pin the longest name accepted. The mixed-case name must come back with
// its letters unchanged, since the whole string is compared.
TEST(ParseClientHelloSni, HellosMadeByOpenSsl) {
    const std::string n127(127, 'a');
    struct Case {
        std::string name;
        int expect;
    } cases[] = {{"tls01", 5}, {"Sesim.Example.Org", 17}, {n127, 127}, {std::string(128, 'b'), -1}, {"", -1}};
    for (const Case& c : cases) {
        std::string got;
        EXPECT_EQ(parse(openssl_hello(c.name), &got), c.expect) << c.name.size();
        if (c.expect > 0) {
            EXPECT_EQ(got, c.name);
        }
    }
}

// Big-endian, as TLS writes its lengths. Bits above the low 16 are dropped, and at + 1 must lie
// inside the buffer.
void put16(Bytes* b, size_t at, size_t v) {
    (*b)[at] = static_cast<uint8_t>(v >> 8);
    (*b)[at + 1] = static_cast<uint8_t>(v);
}

TEST(ParseClientHelloSni, DamagedOpenSslHellosAreRefused) {
    // Offsets used below: record length at 3, handshake length at 6 to 8, client version at 9 and
    // 10, random from 11 to 42, session id length at 43. The cipher suites length follows the
    // session id, so its place is computed: after a 32-byte id it is 44 + 32 = 76.
    const Bytes good = openssl_hello("tls01");
    ASSERT_EQ(parse(good), 5);
    struct Case {
        const char* what;
        std::function<void(Bytes*)> damage;
    } cases[] = {
        {"record cut short", [](Bytes* b) { b->resize(b->size() - 1); }},
        {"only the header", [](Bytes* b) { b->resize(5); }},
        {"record longer than the message",
         [](Bytes* b) {
             // The record length is raised along with the extra byte, so the record stays
             // consistent and only the handshake length inside it disagrees.
             b->push_back(0);
             put16(b, 3, b->size() - 5);
         }},
        {"two messages in one record",
         [](Bytes* b) {
             // A whole handshake header, type 0x14 with a 3-byte length of 0, so the record ends
             // exactly on a message boundary.
             const uint8_t finished[] = {0x14, 0x00, 0x00, 0x00};
             b->insert(b->end(), finished, finished + 4);
             put16(b, 3, b->size() - 5);
         }},
        {"handshake length high byte", [](Bytes* b) { (*b)[6] = 1; }},
        {"client version 3.1", [](Bytes* b) { (*b)[10] = 1; }},
        {"client version 2.3", [](Bytes* b) { (*b)[9] = 2; }},
        {"session id longer than 32", [](Bytes* b) { (*b)[43] = 33; }},
        {"cipher suites length past the end", [](Bytes* b) { put16(b, 44 + (*b)[43], 0x4000); }},
        {"odd cipher suites length",
         [](Bytes* b) {
             size_t at = 44 + (*b)[43];
             // A suite takes two bytes, so a valid length is even and one less is odd: 0x0006
             // would become 0x0005.
             put16(b, at, ((*b)[at] << 8 | (*b)[at + 1]) - 1);
         }},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        c.damage(&b);
        EXPECT_EQ(parse(b), -1) << c.what;
    }
}

// A ClientHello record made by hand around the given extensions.
Bytes hello(const std::vector<std::pair<uint16_t, Bytes>>& exts) {
    // The version, then a random of 32 bytes.
    Bytes body(2 + 32, 0x11);
    body[0] = body[1] = 0x03;
    body.push_back(0);  // no session id
    // Two bytes of cipher suites holding 0x1301 alone, then one compression method, null.
    const uint8_t rest[] = {0x00, 0x02, 0x13, 0x01, 0x01, 0x00};
    body.insert(body.end(), rest, rest + sizeof rest);
    Bytes ext_bytes;
    for (const auto& [type, data] : exts) {
        const uint8_t head[] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                                static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
        ext_bytes.insert(ext_bytes.end(), head, head + 4);
        ext_bytes.insert(ext_bytes.end(), data.begin(), data.end());
    }
    body.push_back(static_cast<uint8_t>(ext_bytes.size() >> 8));
    body.push_back(static_cast<uint8_t>(ext_bytes.size()));
    body.insert(body.end(), ext_bytes.begin(), ext_bytes.end());
    // The record length stays 0 until the whole record is built. The high byte of the 3-byte
    // handshake length is fixed at 0, so the body must stay under 65536 bytes.
    Bytes rec = {
        0x16, 0x03, 0x01, 0, 0, 0x01, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    rec.insert(rec.end(), body.begin(), body.end());
    put16(&rec, 3, rec.size() - 5);
    return rec;
}

// server_name data: list length, then one entry (type 0, name length, name).
Bytes sni(const std::string& name, int list_delta = 0, int name_delta = 0) {
    // For "tls01" the list length is 5 + 3 = 8 and the name length 5, in 10 bytes of data. Each
    // delta falsifies one length field and leaves the size of the data alone. The entry type at
    // d[2] is 0 from the zero fill.
    size_t n = name.size();
    Bytes d(5 + n);
    put16(&d, 0, n + 3 + list_delta);
    put16(&d, 3, n + name_delta);
    std::copy(name.begin(), name.end(), d.begin() + 5);
    return d;
}

// Types 0x003F and 0x0040 are 63 and 64, on either side of a multiple of 64, and 0xFFFF is the top
// of the 16-bit range: edges where tracking of the types seen could confuse two types or miss one.
TEST(ParseClientHelloSni, ExtensionWalk) {
    const Bytes other = {0x00, 0x02, 0x00, 0x17};
    struct Case {
        const char* what;
        std::vector<std::pair<uint16_t, Bytes>> exts;
        int expect;
        std::string name;
    } cases[] = {
        {"name after another extension", {{0x000A, other}, {0x0000, sni("tls01")}}, 5, "tls01"},
        {"two server_name extensions", {{0x0000, sni("first")}, {0x0000, sni("second")}}, -1, ""},
        {"any other extension twice", {{0x000A, other}, {0x0000, sni("tls01")}, {0x000A, other}}, -1, ""},
        {"the highest extension type twice", {{0xFFFF, other}, {0x0000, sni("tls01")}, {0xFFFF, other}}, -1, ""},
        {"neighbouring types are distinct", {{0x003F, other}, {0x0040, other}, {0x0000, sni("tls01")}}, 5, "tls01"},
        {"no server_name", {{0x000A, other}}, -1, ""},
        {"empty name", {{0x0000, sni("")}}, 0, ""},
        {"list length not the extension length", {{0x0000, sni("tls01", 1)}}, -1, ""},
        {"name longer than its list", {{0x0000, sni("tls01", 0, 1)}}, -1, ""},
        {"a later broken server_name spoils all", {{0x0000, sni("first")}, {0x0000, sni("x", -1)}}, -1, ""},
    };
    for (const Case& c : cases) {
        std::string got;
        EXPECT_EQ(parse(hello(c.exts), &got), c.expect) << c.what;
        if (c.expect > 0) {
            EXPECT_EQ(got, c.name) << c.what;
        }
    }
}

// Hellos with more extensions than a usual one: a repeat is found on either side of
// the point where the types seen no longer fit a small list.
TEST(ParseClientHelloSni, RepeatsAmongManyExtensions) {
    const Bytes other = {0x00, 0x02, 0x00, 0x17};
    // n distinct types (spread over the whole range, unordered), then the server name,
    // then the types listed in again (indices into the first n).
    auto many = [&](int n, std::vector<int> again) {
        std::vector<std::pair<uint16_t, Bytes>> exts;
        // The remainder is taken before the subtraction: i = 1 gives 64922, i = 106 gives 557 and
        // i = 107 jumps back up to 64944. As 613 and 65000 share no factor, types differ for i
        // below 65000, and none falls below 536, so none collides with server_name, type 0.
        auto type_of = [](int i) { return static_cast<uint16_t>(0xFFFF - i * 613 % 65000); };
        for (int i = 0; i < n; ++i) exts.push_back({type_of(i), other});
        exts.push_back({0x0000, sni("tls01")});
        // Repeats come after the server name, so a good name has already gone by when the hello
        // has to be refused.
        for (int i : again) exts.push_back({type_of(i), other});
        return hello(exts);
    };
    struct Case {
        const char* what;
        // The server name counts as a type as well: 63 others make 64 types, 64 others make 65.
        int n;
        std::vector<int> again;
        int expect;
    } cases[] = {
        {"63 others, no repeat", 63, {}, 5},
        {"64 others and the name: the list just overflows", 64, {}, 5},
        {"200 others, no repeat", 200, {}, 5},
        {"62 others, the first again", 62, {0}, -1},
        {"63 others, the last again", 63, {62}, -1},
        {"200 others, the first again", 200, {0}, -1},
        {"200 others, one past the list again", 200, {100}, -1},
    };
    for (const Case& c : cases) {
        std::string got;
        EXPECT_EQ(parse(many(c.n, c.again), &got), c.expect) << c.what;
        if (c.expect > 0) {
            EXPECT_EQ(got, "tls01") << c.what;
        }
    }
}

TEST(ParseClientHelloSni, ExtensionLengthsMustAddUp) {
    Bytes good = hello({{0x0000, sni("tls01")}});
    ASSERT_EQ(parse(good), 5);
    // Record header, handshake header, version, random, empty session id, suites and compression
    // add up to 50. The true total stored there is 4 + 10 = 14.
    size_t ext_total_at = 5 + 4 + 2 + 32 + 1 + 4 + 2;
    Bytes b = good;
    put16(&b, ext_total_at, 100);  // extensions length past the end
    EXPECT_EQ(parse(b), -1);
    b = good;
    // Four bytes on, past the total and the extension's type, lies its own length, truly 10.
    put16(&b, ext_total_at + 4, 0x0400);  // one extension's length past the end
    EXPECT_EQ(parse(b), -1);
}

}  // namespace
