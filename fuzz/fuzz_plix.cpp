// The script interpreter as sessions drive it: a stream of lines from three users
// over two I2C slots and two PC/SC cards whose answers (data lengths and status words)
// come from the input, so that chaining, wrong-length re-sends, the fetch override and
// the firewall on selections and fetches are all reached.
//
// Input: the script text, then optionally a NUL byte and the cards' answers. A line
// that starts with '~' comes from bob, one with '^' from carol, any other from alice.
// Each answer takes one byte (low six bits: data length, bit 6: 256 more, bit 7: the
// length doubled) and the two status bytes after it; an exhausted pool answers 90 00.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/apdu_mask.h"
#include "core/reader.h"
#include "core/slots.h"
#include "fuzz/core_files.h"
#include "plix/engine.h"
#include "tests/core/fake_pcsc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What a session holds at most before it gives up on a line; as in the server's
// session.
constexpr size_t kInputMax = 16999;

const uint8_t* g_pool = nullptr;
size_t g_pool_left = 0;

uint8_t take(uint8_t fallback) {
    if (g_pool_left == 0) return fallback;
    --g_pool_left;
    return *g_pool++;
}

Bytes card_answer(const Bytes& command) {
    if (command.size() < 4) __builtin_trap();  // the core sends whole headers only
    uint8_t shape = take(0);
    size_t len = (shape & 0x3F) + ((shape & 0x40) ? 256 : 0);
    if (shape & 0x80) len *= 2;
    Bytes r(len, 0x5A);
    r.push_back(take(0x90));
    r.push_back(take(0x00));
    return r;
}

// One client session: the engine that the server's session drives. Ends (and releases
// its slots) on what ends a real session.
class Session {
public:
    Session(brix::ServerState& server, int uid, int sid)
        : server_(server), uid_(uid), sid_(sid), engine_(server, sid) {}
    ~Session() { brix::slot_release_session(server_, sid_); }

    void line(const std::string& text) {
        if (ended_) return;
        std::string masked = brix::mask_secrets(text);
        if (masked.size() != text.size()) __builtin_trap();
        const brix::LineAction action = engine_.feed(text, brix::AccessUser::by_uid(uid_));
        if (engine_.reply().size() >= brix::kReplyRoom) __builtin_trap();
        if (action == brix::LineAction::kSend || action == brix::LineAction::kSendClose) {
            check_reply(std::string(engine_.reply()));
            engine_.reply_sent();
        }
        if (action == brix::LineAction::kSendClose || action == brix::LineAction::kClose) end();
        if ((engine_.phase() == brix::ScriptPhase::kClosed) != ended_) __builtin_trap();
    }

private:
    // A sent reply is BEGIN, answer lines and END, each ended by CR LF.
    static void check_reply(const std::string& r) {
        if (r.compare(0, 5, "BEGIN") != 0 || r.size() < 12 || r.compare(r.size() - 5, 5, "END\r\n") != 0)
            __builtin_trap();
        for (size_t i = 0; i < r.size(); ++i)
            if (r[i] == '\n' && (i == 0 || r[i - 1] != '\r')) __builtin_trap();
    }
    void end() {
        ended_ = true;
        brix::slot_release_session(server_, sid_);
    }

    brix::ServerState& server_;
    int uid_, sid_;
    brix::ScriptEngine engine_;
    bool ended_ = false;
};

brix::ServerState* setup() {
    brix::test::FakeReader a;
    a.name = "Reader A";
    a.atr = {0x3B, 0x05, 'c', 'a', 'r', 'd', 'A'};
    a.answer = card_answer;
    brix::test::FakeReader b = a;
    b.name = "Reader B";
    b.atr = {0x3B, 0x00};
    brix::test::reset_fake_readers({a, b});
    const std::string dir = brix_fuzz::scratch_dir();
    brix_fuzz::write_files({
        {"config.txt",
         "enable_plix no\nreader_verbose no\nplix_log no\nis_external_grid no\n"
         "i2c_max_devices 2\ni2c_first_adr 5\ncache_dir " +
             dir + "\ntrace_dir " + dir + "\n"},
        {"users.txt", "alice all\nbob 2 1 2\ncarol 3 0 2 3\n"},
        {"2.txt", "A000000151 no 1 carol:f1\nA0000002 yes 0\ndefault yes 0\n"},
        {"3.txt", "A000000003 no 2 bob carol:f2\ndefault no 1 carol:f1\n"},
        {"f1", "FFFF0000 80CA0000\nFF000000 00000000\n"},
        {"f2", "FFFFFF00 00C00000\n"},
    });
    // Kept for the whole run: the cards and the slots carry over from input to input.
    brix::ServerState* server = brix_fuzz::load_core(true).release();
    server->seids.list_build();
    return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static brix::ServerState* const server = setup();
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    size_t text_len = nul ? static_cast<size_t>(nul - data) : size;
    g_pool = nul ? nul + 1 : nullptr;
    g_pool_left = nul ? size - text_len - 1 : 0;

    brix_fuzz::stdout_off();
    {
        Session sessions[3] = {{*server, 0, 1}, {*server, 1, 2}, {*server, 2, 3}};
        // Lines as the session cuts them: at each line feed; what follows the last one
        // waits for more and is dropped when the stream ends.
        size_t start = 0;
        while (start < text_len) {
            const void* lf = std::memchr(data + start, '\n', text_len - start);
            if (!lf) break;
            size_t end = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) + 1;
            if (end - start > kInputMax) break;
            std::string line(reinterpret_cast<const char*>(data) + start, end - start);
            start = end;
            size_t who = 0;
            if (line[0] == '~') who = 1;
            if (line[0] == '^') who = 2;
            sessions[who].line(who ? line.substr(1) : line);
        }
    }
    brix_fuzz::stdout_on();
    // The fake cards log every command; the log is of no use here and would only grow.
    for (size_t i = 0; i < 2; ++i) {
        brix::test::fake_reader(i).commands.clear();
        brix::test::fake_reader(i).dispositions.clear();
    }
    const brix::SlotTable& slots = server->slot_table;
    for (int r = 0; r < slots.reader_count(); ++r)
        if (slots.get(r)->owner != -1 || slots.get(r)->powered) __builtin_trap();
    return 0;
}
