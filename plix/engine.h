// The PLIX line loop: one session's lines in, what to send and when to stop out. The
// server, the tests and the fuzzer all drive this one engine, so that what they run is
// what clients get.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/access.h"
#include "plix/protocol.h"

namespace brix {

enum class ScriptPhase {
    kIdle,      // outside a script: only BEGIN is taken
    kScript,    // between BEGIN and END: answers are gathered, nothing is sent
    kSkipping,  // an error reply went out: lines are dropped up to the next END
    kClosed,    // the session must end; every further line is refused
};

// What the session does with a line it fed.
enum class LineAction {
    kWait,       // the line is taken, nothing to send
    kSend,       // send reply(), then go on
    kSendClose,  // send reply(), then end the session
    kClose,      // end the session, sending nothing
};

class ScriptEngine {
public:
    // The most tokens a line may have; a line with more ends the session.
    static constexpr size_t kMaxTokens = 40;

    // server: the server whose slots the session's commands use.
    ScriptEngine(ServerState& server, int sid) : server_(server), sid_(sid) {}

    // One line, its line feed included; user: the session's user (core/access.h).
    LineAction feed(const char* line, size_t length, const AccessUser& user);
    LineAction feed(const std::string& line, const AccessUser& user) { return feed(line.data(), line.size(), user); }

    // The reply to send after kSend or kSendClose, whole until reply_sent().
    std::string_view reply() const { return st_.reply.view(); }
    // After the reply was sent, or given up: the next script starts with nothing of it.
    void reply_sent() { st_.reset_after_reply(); }

    ScriptPhase phase() const { return phase_; }

    // What an idle session need not hold between scripts: the room of the tokens and of
    // the reply, taken again at the next line.
    void release_room();

private:
    LineAction after(int result);

    ServerState& server_;
    int sid_;
    ScriptPhase phase_ = ScriptPhase::kIdle;
    // The number of the next answer in the script: BEGIN's is 000.
    int number_ = 0;
    // XEND or QUIT ran: the session ends with the next reply that END sends, be it of a
    // later script (an error reply in between does not end it).
    bool quit_ = false;
    ScriptState st_;
    // The tokens of the line in hand; their room is reused from line to line.
    std::vector<std::string_view> tokens_;
};

}  // namespace brix
