// The PLIX commands as the client knows them: their usage, how many words each reads,
// and so where the word APPEND may follow without being taken as an argument.
#pragma once
#include <string>

#include "tools/plix/script_source.h"

namespace plix {

struct CommandInfo {
    const char* name;
    const char* usage;
    // Words the server reads from the line, the command word included; a word behind
    // them is ignored, so APPEND there only keeps the answer. POWERON 0 APPEND keeps
    // the answer, GET-SEN APPEND asks for the SEID "APPEND" on every server. brix takes
    // APPEND behind the SEID as the flag, but a server that keeps to the plain protocol
    // would make SEN 0 APPEND write the SEN "APPEND": SEN gets it only behind its AID.
    int words;
};

// The command of this name (exact, upper case), or nullptr.
const CommandInfo* find_command(const std::string& name);

// All commands in the order .help lists them, ended by an entry whose name is nullptr.
const CommandInfo* command_table();

// "" when word is a command word (BEGIN and END count) or unlike one; else the message
// for a command typed in lower or mixed case, which the server does not know and which
// would end the session.
std::string case_error(const std::string& word);

// line with " APPEND" behind it when its command reads no word beyond those the line
// has, so that its answer stays in the reply; line unchanged when it already ends with
// APPEND or when APPEND would be taken as an argument.
std::string with_append(const std::string& line);

}  // namespace plix
