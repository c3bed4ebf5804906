// The PLIX script protocol: BEGIN ... END scripts of commands on secure elements, each
// answered by one reply framed the same way.
#pragma once
#include <string>
#include <vector>

#include "core/access.h"

namespace brix {

constexpr size_t kReplyRoom = 8192;
constexpr size_t kScriptNameMax = 64;
constexpr size_t kApduRoom = 512;
constexpr size_t kResponseRoom = 4096;

struct ScriptState {
    int counter = 0;          // 0 outside a script; the answer number is counter - 1
    bool skipping = false;    // dropping lines up to the next END after an error reply
    int end_after_reply = 0;  // 1 after XEND/QUIT, 2 once the reply of END went out
    std::string name;
    std::string reply;  // never longer than kReplyRoom - 1
    size_t mark = 0;
    bool keep = false;

    // After a reply was sent.
    void reset_after_reply();
};

// Results of plix_run_command.
constexpr int kPlixQueued = 0;
constexpr int kPlixSendReply = 1;
constexpr int kPlixQuit = 100;
constexpr int kPlixError = -1;
constexpr int kPlixFatal = -2;

// user: the session's user (core/access.h), sid: the session.
int plix_run_command(ScriptState& st, const std::vector<std::string>& tokens, const AccessUser& user, int sid);
// The same for row uid of the tables published now.
int plix_run_command(ScriptState& st, const std::vector<std::string>& tokens, int uid, int sid);

// Splits a line at spaces, carriage returns and line feeds.
std::vector<std::string> plix_tokens(const std::string& line);
// The same into *out, whose strings keep their room from line to line; stops after
// limit tokens.
void plix_tokens(const char* line, size_t length, size_t limit, std::vector<std::string>* out);

}  // namespace brix
