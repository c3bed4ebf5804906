// The PLIX script protocol: BEGIN ... END scripts of commands on secure elements, each
// answered by one reply framed the same way.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/access.h"

namespace brix {

struct ServerState;

constexpr size_t kReplyRoom = 8192;
constexpr size_t kScriptNameMax = 64;
constexpr size_t kApduRoom = 512;
constexpr size_t kResponseRoom = 4096;

// A script's reply, written in place: never longer than kReplyRoom - 1 bytes (what
// would pass that is cut). Its room grows with the reply and goes with release().
class ReplyText {
public:
    static constexpr size_t kMax = kReplyRoom - 1;

    ReplyText() = default;
    ReplyText(const ReplyText&) = delete;
    ReplyText& operator=(const ReplyText&) = delete;

    size_t size() const { return size_; }
    const char* data() const { return room_ ? room_.get() : ""; }
    std::string_view view() const { return std::string_view(data(), size_); }
    void clear() { size_ = 0; }
    // Cuts the reply to n bytes; a longer n changes nothing.
    void cut(size_t n) {
        if (n < size_) size_ = n;
    }
    void append(const char* text, size_t n) {
        char* at = open(n, &n);
        if (n > 0) std::memcpy(at, text, n);
        size_ += n;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    void assign(std::string_view text) {
        size_ = 0;
        append(text);
    }
    // Room for up to n more bytes at the end, *got of them (n cut by the bound); what
    // is written there counts once commit() is told how much.
    char* open(size_t n, size_t* got) {
        if (n > kMax - size_) n = kMax - size_;
        if (size_ + n > capacity_) grow(size_ + n);
        *got = n;
        return room_.get() + size_;
    }
    void commit(size_t n) { size_ += n; }
    // Gives the room back when the reply is empty (a session between scripts).
    void release();

private:
    void grow(size_t need);

    std::unique_ptr<char[]> room_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The reply of the script in hand; the phases of the session's lines are the engine's
// (plix/engine.h).
struct ScriptState {
    std::string name;
    ReplyText reply;
    size_t mark = 0;
    bool keep = false;

    // After a reply was sent.
    void reset_after_reply();
};

// Results of the functions below.
constexpr int kPlixQueued = 0;
constexpr int kPlixSendReply = 1;
constexpr int kPlixQuit = 100;
constexpr int kPlixError = -1;
constexpr int kPlixFatal = -2;

// The steps of a script, which ScriptEngine (plix/engine.h) calls by its phase.
// BEGIN outside a script: the reply starts with its BEGIN line and answer 000. name:
// the script's name when the line gives one, or nullptr.
int plix_begin(ScriptState& st, const std::string_view* name);
// END in a script: the reply is complete.
int plix_end(ScriptState& st);
// BEGIN in a script, where number is the answer number the line would have had.
int plix_duplicate_begin(ScriptState& st, int number);
// Any other line outside a script, whose first token is first.
int plix_outside_script(ScriptState& st, std::string_view first);
// A command in a script with its answer number, on the slots of server; user: the
// session's user (core/access.h), sid: the session.
int plix_run_command(ServerState& server, ScriptState& st, const std::vector<std::string_view>& tokens, int number,
                     const AccessUser& user, int sid);

// Splits a line at spaces, carriage returns and line feeds.
std::vector<std::string> plix_tokens(const std::string& line);
// The same into *out, whose strings keep their room from line to line; stops after
// limit tokens.
void plix_tokens(const char* line, size_t length, size_t limit, std::vector<std::string_view>* out);

}  // namespace brix
