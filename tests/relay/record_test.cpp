// One TLS record carried to the secure element: chunking, status words and answer
// gathering, against a card that answers from a script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "common/hex.h"
#include "core/reader.h"
#include "core/server_state.h"
#include "relay/record_reader.h"
#include "relay/se_exchange.h"
#include "tests/core/core_fixture.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kSid = 5;

Bytes hex(const std::string& t) {
    // One byte per hex digit is more than enough room; the second resize cuts the buffer to the
    // count that hex_to_bytes returns.
    Bytes b(t.size());
    b.resize(brix::hex_to_bytes(t, b.data(), b.size()));
    return b;
}
std::string to_hex(const Bytes& b) {
    return brix::bytes_to_hex(b.data(), b.size());
}

// The pattern repeats only after 256 bytes, so chunks of 240 differ from each other and a swapped
// or repeated one shows. In a record of 600 bytes the chunks start with 1, 145 and 33.
Bytes record(size_t len) {
    Bytes r(len);
    for (size_t i = 0; i < len; ++i) r[i] = static_cast<uint8_t>(i * 7 + 1);
    return r;
}

// Answers the commands in order from a list; 6F 00 once the list is used up.
class RecordToSe : public testing::Test {
protected:
    void start(std::vector<std::string> replies) {
        // The queue is shared because copies of the answer function must all take from one script.
        auto queue = std::make_shared<std::deque<std::string>>(replies.begin(), replies.end());
        brix::test::FakeReader r;
        r.name = "Card Reader 0";
        r.answer = [queue](const Bytes&) {
            if (queue->empty()) return hex("6F00");
            Bytes a = hex(queue->front());
            queue->pop_front();
            return a;
        };
        brix::test::reset_fake_readers({r});
        st_ = brix::test::load_and_enumerate(dir_, {{"config.txt", "enable_plix no\n"}});
        ASSERT_EQ(brix::slot_power_on(*st_, 0, kSid), brix::PowerOnResult::kPoweredOn);
        // Power on may have sent commands of its own. Clearing them makes commands()[0] the first
        // chunk of the record and lets the tests count exactly.
        brix::test::fake_reader(0).commands.clear();
    }
    void TearDown() override { brix::slot_release_session(*st_, kSid); }
    // out_ is offered at full size and then cut to the length the relay reports, also when it
    // fails. len starts at 0, so a failure that leaves it alone gives an empty out_.
    brix::RecordOutcome relay(const Bytes& rec, size_t room = 4096) {
        out_.assign(room, 0);
        size_t len = 0;
        brix::RecordOutcome rc =
            brix::relay_record_to_se(*st_, out_.data(), room, &len, 0, kSid, rec.data(), rec.size());
        out_.resize(len);
        return rc;
    }
    const std::vector<Bytes>& commands() { return brix::test::fake_reader(0).commands; }
    brix::test::TempDir dir_;
    std::unique_ptr<brix::ServerState> st_;
    Bytes out_;
};

// 600 bytes split into 240 + 240 + 120, hence the length bytes F0, F0 and 78. The fourth header
// byte is 01 on the first chunk, 00 in the middle and 02 on the last.
TEST_F(RecordToSe, LongRecordGoesInChunksOf240WithFirstAndLastMarks) {
    start({"9000", "9000", "AABB9000"});
    Bytes rec = record(600);
    EXPECT_EQ(relay(rec), brix::RecordOutcome::kAnswered);
    EXPECT_EQ(to_hex(out_), "AABB");
    ASSERT_EQ(commands().size(), 3u);
    const char* heads[] = {"00D80001F0", "00D80000F0", "00D8000278"};
    Bytes joined;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(to_hex(Bytes(commands()[i].begin(), commands()[i].begin() + 5)), heads[i]);
        // What follows the five header bytes, joined in order, must be the record again with
        // nothing lost or added.
        joined.insert(joined.end(), commands()[i].begin() + 5, commands()[i].end());
    }
    EXPECT_EQ(joined, rec);
}

// Exactly 240 bytes must not produce an empty second chunk. The one chunk is both first and last,
// so its mark is 01 | 02 = 03.
TEST_F(RecordToSe, SingleChunkCarriesBothMarks) {
    start({"9000"});
    EXPECT_EQ(relay(record(240)), brix::RecordOutcome::kAnswered);
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(to_hex(Bytes(commands()[0].begin(), commands()[0].begin() + 5)), "00D80003F0");
    EXPECT_TRUE(out_.empty());
}

TEST_F(RecordToSe, AnswersAndStatusWords) {
    using Outcome = brix::RecordOutcome;
    // A fetch is 00C00000 followed by the low byte of the status word as the length: 9F10 asks for
    // 16 bytes with 00C0000010. The data of all parts is joined, without the status words.
    struct Case {
        const char* what;
        std::vector<std::string> replies;  // to the single chunk, then to the fetches
        brix::RecordOutcome rc;
        const char* out;
        std::vector<const char*> fetches;  // commands after the chunk
    } cases[] = {
        {"9F 10 is fetched and both parts come in order",
         {"01029F10", "0102030405060708090A0B0C0D0E0F109000"},
         Outcome::kAnswered,
         "01020102030405060708090A0B0C0D0E0F10",
         {"00C0000010"}},
        {"9F more than once",
         {"AA9F01", "BB9F02", "CCDD9000"},
         Outcome::kAnswered,
         "AABBCCDD",
         {"00C0000001", "00C0000002"}},
        {"61 xx inside the chunk is fetched by the reader layer",
         {"6103", "1122339001"},
         Outcome::kSessionOpen,
         "112233",
         {"00C0000003"}},
        {"90 01: in use", {"EEFF9001"}, Outcome::kSessionOpen, "EEFF", {}},
        {"another 90 xx ends the answer and says nothing more", {"EEFF9005"}, Outcome::kAnswered, "EEFF", {}},
        {"90 02 with the last records", {"15030300029002"}, Outcome::kClosed, "1503030002", {}},
        {"90 02 after 9F", {"AA9F01", "BB9002"}, Outcome::kClosed, "AABB", {"00C0000001"}},
        {"other status after the last chunk", {"6A80"}, Outcome::kFailed, "", {}},
        {"other status after a fetch", {"AA9F01", "6985"}, Outcome::kFailed, "AA", {"00C0000001"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.replies);
        EXPECT_EQ(relay(record(20)), c.rc);
        // The output of a failed exchange is left open, so the out column of the failed rows is
        // not compared.
        if (c.rc != Outcome::kFailed) {
            EXPECT_EQ(to_hex(out_), c.out);
        }
        // This has to stop the test on a mismatch, as the loop below indexes commands() by the
        // expected count.
        ASSERT_EQ(commands().size(), 1 + c.fetches.size());
        for (size_t i = 0; i < c.fetches.size(); ++i) EXPECT_EQ(to_hex(commands()[i + 1]), c.fetches[i]);
        // The session is released while this round's state is still there; the next start()
        // replaces st_.
        brix::slot_release_session(*st_, kSid);
    }
}

// 300 bytes make two chunks, 240 + 60. After the first, data, an error status and even 9001, which
// is fine after the last chunk, all end the exchange. The second scripted reply is there to be
// taken, so stopping is the relay's own decision.
TEST_F(RecordToSe, InnerChunkMustBeBare9000) {
    for (const char* reply : {"AA9000", "6A80", "9001"}) {
        start({reply, "9000"});
        EXPECT_EQ(relay(record(300)), brix::RecordOutcome::kFailed) << reply;
        EXPECT_EQ(commands().size(), 1u) << "no further chunk after " << reply;
        brix::slot_release_session(*st_, kSid);
    }
}

TEST_F(RecordToSe, FailedExchangeFails) {
    start({"9000"});
    // Set after start(), which installs a new fake reader and needs it working for the power on.
    brix::test::fake_reader(0).fail_transmit = true;
    EXPECT_EQ(relay(record(20)), brix::RecordOutcome::kFailed);
}

// An element that never stops announcing more data is cut off at the output room.
TEST_F(RecordToSe, EndlessAnswerStopsAtTheOutputRoom) {
    // Each answer brings 240 bytes and announces 240 more. 17 of them make 4080 and still fit in
    // 4096, the 18th does not, so the bound of 19 commands leaves one to spare. The script holds
    // 100 answers, so its end cannot be what stops the relay.
    std::string part = brix::bytes_to_hex(record(240).data(), 240) + "9FF0";
    start(std::vector<std::string>(100, part));
    EXPECT_EQ(relay(record(20)), brix::RecordOutcome::kFailed);
    EXPECT_LE(commands().size(), 4096u / 240 + 2);
}

// 9F without data uses up no output room: the number of fetches ends the exchange.
TEST_F(RecordToSe, EndlessEmptyAnswerStopsAfterBoundedFetches) {
    // The script is four times longer than the limit, so it cannot run out first. The expected
    // count is the chunk itself plus kMaxChainRounds fetches.
    start(std::vector<std::string>(4 * brix::kMaxChainRounds, "9F00"));
    EXPECT_EQ(relay(record(20)), brix::RecordOutcome::kFailed);
    EXPECT_EQ(commands().size(), 1u + brix::kMaxChainRounds);
}

// The client's byte stream cut into records: one receive may bring several records,
// a record may come in many pieces, and the record after a whole one stays for the
// next step. However the bytes arrive, the same records come out.
TEST(RecordReader, SameRecordsHoweverTheBytesArrive) {
    auto tls_record = [](size_t body) {
        // The body length is two bytes, high byte first: 300 gives 01 2C.
        Bytes r = {0x17, 0x03, 0x03, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)};
        for (size_t i = 0; i < body; ++i) r.push_back(static_cast<uint8_t>(i * 13 + 5));
        return r;
    };
    // An empty body, a body over one chunk, the longest body that fits, then a header
    // that names a body too long for the room.
    std::vector<Bytes> sent = {tls_record(0), tls_record(300), tls_record(4090), tls_record(1)};
    Bytes stream;
    for (const Bytes& r : sent) stream.insert(stream.end(), r.begin(), r.end());
    // 0x0FFB is 4091, one more than the longest body above. No body follows, so the refusal has to
    // come from the header alone.
    const Bytes refused = {0x17, 0x03, 0x03, 0x0F, 0xFB};
    stream.insert(stream.end(), refused.begin(), refused.end());

    // The sizes cut the stream at awkward places: single bytes, one byte short of a header,
    // exactly a header, a little more, and as much as the reader has room for.
    for (size_t piece : {size_t{1}, size_t{4}, size_t{5}, size_t{7}, size_t{301}, size_t{4096}}) {
        SCOPED_TRACE(piece);
        brix::RecordReader reader;
        std::vector<Bytes> got;
        size_t at = 0;
        auto step = brix::RecordReader::kMore;
        // The loop must go on while a record is pending even if the stream is used up, because the
        // reader may still hold whole records from the last piece.
        while (step != brix::RecordReader::kRefused && (step == brix::RecordReader::kRecord || at < stream.size())) {
            if (step == brix::RecordReader::kMore) {
                ASSERT_GT(reader.room(), 0u);
                size_t n = std::min({piece, reader.room(), stream.size() - at});
                std::memcpy(reader.space(), stream.data() + at, n);
                at += n;
                step = reader.took(n);
            }
            if (step != brix::RecordReader::kRecord) continue;
            // The record is copied out before next(), since record() points into the reader's own
            // storage.
            got.emplace_back(reader.record(), reader.record() + reader.size());
            reader.next();
            // step() looks at the bytes already held, so a record that arrived together with the
            // last one comes out without another receive.
            step = reader.step();
        }
        EXPECT_EQ(got, sent);
        EXPECT_EQ(step, brix::RecordReader::kRefused);
    }
}

}  // namespace
