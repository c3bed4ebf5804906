// The PLIX script protocol: BEGIN ... END scripts of commands on secure elements, each
// answered by one reply framed the same way.
#pragma once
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

// The reply of the script in hand; the phases of the session's lines are the engine's
// (plix/engine.h).
struct ScriptState {
    std::string name;
    std::string reply;  // never longer than kReplyRoom - 1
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
