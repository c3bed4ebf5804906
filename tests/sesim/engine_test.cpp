#include "sesim/engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "sesim/atr.h"
#include "sesim/config.h"

namespace sesim {
namespace {

std::unique_ptr<Engine> make_engine(const std::string& config_text) {
    Config cfg;
    std::string err;
    EXPECT_TRUE(parse_config_text(config_text, "test", &cfg, &err)) << err;
    EXPECT_TRUE(finish_config(&cfg, &err)) << err;
    auto e = std::make_unique<Engine>(cfg.card);
    e->power_on();
    return e;
}

// One exchange as hexadecimal text; "FAIL" when the transport must fail it.
std::string tx(Engine& e, const std::string& cmd_hex) {
    Bytes cmd, resp;
    EXPECT_TRUE(parse_hex(cmd_hex, &cmd)) << cmd_hex;
    if (!e.transmit(cmd, &resp)) return "FAIL";
    return to_hex(resp);
}

// A step of a scripted session: "POWER" powers on again (a reset), "OFF" powers off.
struct Step {
    const char* cmd;
    const char* expect;
};

void run_script(Engine& e, std::initializer_list<Step> steps) {
    int n = 0;
    for (const Step& s : steps) {
        ++n;
        std::string c = s.cmd;
        if (c == "POWER") {
            e.power_on();
        } else if (c == "OFF") {
            e.power_off();
        } else {
            EXPECT_EQ(tx(e, c), s.expect) << "step " << n << ": " << c;
        }
    }
}

TEST(Engine, WithoutConfigurationAnswersEverything9000) {
    Config cfg;
    std::string err;
    ASSERT_TRUE(finish_config(&cfg, &err));
    Engine e(cfg.card);
    Bytes atr = e.power_on();
    EXPECT_TRUE(atr_valid(atr));
    EXPECT_NE(to_hex(atr).find(to_hex(Bytes{'s', 'e', 's', 'i', 'm', '0', '1'})), std::string::npos);
    run_script(e, {{"80CA9F7F00", "9000"}, {"00B0000010", "9000"}, {"00200001043132", "6700"}});
}

TEST(Engine, SelectByNameRoutesToTheApplet) {
    auto e = make_engine(
        "fixed 80CA 0D0E9000\n"
        "applet A000000001\n"
        "fixed 80CA 0A019000\n"
        "applet A000000002\n");
    run_script(*e, {
                       {"80CA000000", "0D0E9000"},  // default applet
                       {"00A4040005A000000001", "9000"},
                       {"80CA000000", "0A019000"},
                       {"00A4040005A0000000FF", "6A82"},    // unknown AID
                       {"80CA000000", "0A019000"},          // selection kept
                       {"00A4040004A0000000", "6A82"},      // a prefix is no match
                       {"00A4040005A00000000200", "9000"},  // with Le
                       {"80CA000000", "9000"},              // applet without answers
                       {"00A4040000", "9000"},              // empty AID: default
                       {"80CA000000", "0D0E9000"},
                       {"00A4040005A000000001", "9000"},
                       {"POWER", ""},  // reset: default again
                       {"80CA000000", "0D0E9000"},
                   });
}

// A card with logical channels keeps a selected applet per channel; MANAGE CHANNEL opens
// a channel on the default applet (from the basic channel) or on the applet of the
// channel it came on, and closes it again.
TEST(Engine, LogicalChannelsKeepTheirOwnApplet) {
    auto e = make_engine(
        "logical_channels 20\n"
        "fixed 80CA 0D0E9000\n"
        "applet A000000001\n"
        "fixed 80CA 0A019000\n"
        "applet A000000002\n"
        "fixed 80CA 0A029000\n");
    run_script(*e, {
                       {"40CA000000", "6881"},  // channel 4 not open
                       {"0070000400", "9000"},
                       {"0070000400", "6A81"},  // already open
                       {"40A4040005A000000001", "9000"},
                       {"00A4040005A000000002", "9000"},
                       {"C0CA000000", "0A019000"},  // channel 4 in a proprietary class
                       {"80CA000000", "0A029000"},
                       {"4070000000", "019000"},  // from channel 4: its applet
                       {"81CA000000", "0A019000"},
                       {"0070000000", "029000"},  // from the basic channel: the default
                       {"82CA000000", "0D0E9000"},
                       {"0070800400", "9000"},
                       {"40CA000000", "6881"},
                       {"0070800000", "6A81"},  // the basic channel stays
                       {"POWER", ""},
                       {"01CA000000", "6881"},
                       {"80CA000000", "0D0E9000"},
                   });
}

// With partial selection a prefix selects the first applet whose AID it begins, and with
// P2 02 the next one after the applet selected on the channel.
TEST(Engine, PartialSelectTakesTheFirstThenTheNextOccurrence) {
    auto e = make_engine(
        "partial_select yes\n"
        "applet A0000000010A\n"
        "fixed 80CA 0A9000\n"
        "applet A0000000010B\n"
        "fixed 80CA 0B9000\n");
    run_script(*e, {
                       {"00A4040005A000000001", "9000"},
                       {"80CA000000", "0A9000"},
                       {"00A4040205A000000001", "9000"},
                       {"80CA000000", "0B9000"},
                       {"00A4040205A000000001", "6A82"},  // no further occurrence
                       {"00A4040006A0000000010B", "9000"},
                       {"80CA000000", "0B9000"},
                       {"00A4040005A000000002", "6A82"},
                   });
}

// Fetches like a host that follows 61xx: GET RESPONSE with Le = xx until another
// status word comes. Checks each answer's announcement and size on the way.
struct Fetched {
    Bytes data;
    std::string final_sw;
    int responses = 0;
};

Fetched fetch_all(Engine& e, const Bytes& first_cmd, size_t data_len, size_t chunk) {
    Fetched f;
    Bytes resp;
    EXPECT_TRUE(e.transmit(first_cmd, &resp));
    for (;;) {
        ++f.responses;
        EXPECT_GE(resp.size(), 2u);
        if (resp.size() < 2) return f;
        size_t body = resp.size() - 2;
        if (chunk) {
            EXPECT_LE(body, chunk);
        }
        f.data.insert(f.data.end(), resp.begin(), resp.end() - 2);
        uint8_t sw1 = resp[body], sw2 = resp[body + 1];
        if (sw1 != 0x61) {
            f.final_sw = to_hex(Bytes{sw1, sw2});
            return f;
        }
        size_t left = data_len - f.data.size();
        EXPECT_EQ(sw2, static_cast<uint8_t>(std::min<size_t>(left, 256)));
        if (f.responses > 100) return f;
        EXPECT_TRUE(e.transmit(Bytes{0x00, 0xC0, 0x00, 0x00, sw2}, &resp));
    }
}

struct ChainCase {
    size_t len;
    size_t chunk;
    int responses;
};

// Test names show the sizes, not the bytes of the case.
void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.len << "-bytes-chunk-" << c.chunk;
}

class Chaining : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Chaining, GetResponseReassemblesTheData) {
    const ChainCase& c = GetParam();
    Bytes data(c.len);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    auto e = make_engine("data_chained 80CB " + to_hex(data) + " " + std::to_string(c.chunk));
    Fetched f = fetch_all(*e, Bytes{0x80, 0xCB, 0x00, 0x00, 0x00}, c.len, c.chunk);
    EXPECT_EQ(to_hex(f.data), to_hex(data));
    EXPECT_EQ(f.final_sw, "9000");
    EXPECT_EQ(f.responses, c.responses);
}

INSTANTIATE_TEST_SUITE_P(Cases, Chaining,
                         ::testing::Values(ChainCase{600, 0, 4},                          // 61 00, 256, 256, 88
                                           ChainCase{256, 0, 2},                          // 61 00 then all
                                           ChainCase{10, 0, 2},                           // 61 0A then all
                                           ChainCase{600, 100, 6},                        // 100 per answer
                                           ChainCase{257, 64, 5}, ChainCase{5, 10, 1}));  // fits the first

TEST(Engine, GetResponseServesItsLeAndForgetsOnOtherCommands) {
    auto e = make_engine("data_chained 80CB 0102030405060708 0\n");
    run_script(*e, {
                       {"00C0000008", "6985"},  // nothing pending
                       {"80CB000000", "6108"},
                       {"00C0000003", "0102036105"},      // short Le: the rest announced
                       {"00C0000010", "04050607089000"},  // long Le: what is left
                       {"00C0000008", "6985"},
                       {"80CB000000", "6108"},
                       {"80CA000000", "9000"},  // another command drops the data
                       {"00C0000008", "6985"},
                   });
}

TEST(Engine, WrongLeGets6CAndTheRightLeTheData) {
    auto e = make_engine("data_exact 80CA 00112233445566778899\n");
    run_script(*e, {
                       {"80CA000000", "6C0A"},  // Le 00 = 256
                       {"80CA000005", "6C0A"},
                       {"80CA00000B", "6C0A"},
                       {"80CA00000A", "001122334455667788999000"},
                       {"80CA0000", "001122334455667788999000"},  // no Le to correct
                   });
    std::string full(512, 'A');
    auto big = make_engine("data_exact 80CA " + full + "\n");
    EXPECT_EQ(tx(*big, "80CA000000"), full + "9000") << "Le 00 asks for 256 bytes";
    EXPECT_EQ(tx(*big, "80CA000010"), "6C00");
}

TEST(Engine, FixedAnswersMatchTheFirstPrefixInOrder) {
    auto e = make_engine(
        "fixed 80CA01 019000\n"
        "fixed 80CA FF9000\n"
        "fixed 00D6000003AABB 6A80\n"
        "data 80CA02 C0C1\n");  // shadowed by the shorter prefix above it
    run_script(*e, {
                       {"80CA010000", "019000"},
                       {"80CA020000", "FF9000"},
                       {"00D6000003AABBCC", "6A80"},  // data bytes are part of the prefix
                       {"00D6000003AABCCC", "9000"},
                       {"80CB000000", "9000"},
                   });
}

TEST(Engine, TransportFailuresOnDemand) {
    auto e = make_engine("refuse 80FE\nfail_exchange 3\n");
    run_script(*e, {
                       {"80CA000000", "9000"},
                       {"80FE000000", "FAIL"},  // refused by prefix
                       {"80CA000000", "FAIL"},  // third exchange since start
                       {"80CA000000", "9000"},
                       {"OFF", ""},
                       {"80CA000000", "FAIL"},  // no answer from a card that is off
                       {"POWER", ""},
                       {"80CA000000", "9000"},
                   });
    e->fail_next_exchange();
    EXPECT_EQ(tx(*e, "80CA000000"), "FAIL");
    EXPECT_EQ(tx(*e, "80CA000000"), "9000") << "an armed failure fails one exchange";
    EXPECT_TRUE(e->transmit(Bytes{0x80, 0xCA, 0, 0}).size() == 2);
    e->fail_next_exchange();
    EXPECT_TRUE(e->transmit(Bytes{0x80, 0xCA, 0, 0}).empty());
}

TEST(Engine, MalformedCommandsGetWrongLength) {
    auto e = make_engine("data_chained 80CB 010203 0\n");
    run_script(*e, {{"80CB000000", "6103"}, {"00A4", "6700"}, {"00C0000003", "6985"}});
}

TEST(Engine, PinCountsTriesAndBlocks) {
    auto e = make_engine("pin 31323334\npin_tries 3\n");
    run_script(*e, {
                       {"00200080", "63C3"},  // status: not verified
                       {"002000800431313131", "63C2"},
                       {"002000800431323334", "9000"},  // right PIN resets the count
                       {"00200080", "9000"},
                       {"002000800331323334", "63C2"},  // length counts too
                       {"002000800431323334", "9000"},
                       {"POWER", ""},
                       {"00200080", "63C3"},  // verified state is per session
                       {"002001800431323334", "6B00"},
                       {"002000800430303030", "63C2"},
                       {"002000800430303030", "63C1"},
                       {"002000800430303030", "6983"},
                       {"002000800431323334", "6983"},  // blocked for good
                       {"POWER", ""},
                       {"002000800431323334", "6983"},
                   });
}

}  // namespace
}  // namespace sesim
