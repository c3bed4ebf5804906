// Scripts to send, read from a file or standard input one at a time, and the checks
// that every command line passes before it leaves: the server ends a session on a
// line without words, with more than 40 words or longer than its input buffer, so
// such lines are refused here with a message that says why.
#pragma once
#include <cstdio>
#include <string>

namespace plix {

// The longest command line sent, line end not counted; the server holds 16999
// bytes of a line that has not ended yet.
constexpr size_t kMaxLineBytes = 16384;
// The most bytes of one script; a file of bare commands is one script.
constexpr size_t kMaxScriptBytes = 1 << 20;
// The server ends the session on a line of more words.
constexpr int kMaxWords = 40;

// The name of the scripts that the command makes of commands: from -e, from the
// prompt.
constexpr char kCommandScriptName[] = "plix";

// The words of a command line, separated as the server separates them (blanks,
// carriage returns and line feeds; a tab belongs to a word).
struct Words {
    int count = 0;
    std::string first;
    std::string last;
};
Words split_words(const std::string& line);

// "" when line may be sent as one command line, else why not.
std::string check_line(const std::string& line);

// A script name: the base name of path, blanks turned into '_', at most 64 bytes.
std::string script_name_of(const std::string& path);

struct Script {
    std::string text;   // BEGIN ... END, each line ending in CR LF
    std::string where;  // "FILE:LINE" of its first line, for messages
};

// The scripts of one input. A file whose first command line begins with BEGIN holds
// scripts, each from a BEGIN line to an END line; any other file is one script of
// bare commands, sent between "BEGIN <name>" and "END". Blank lines and lines
// whose first character is '#' are comments and are not sent.
class ScriptSource {
public:
    // label names the input in messages; bare_name is the script name of a file of
    // bare commands. The caller keeps in open and closes it. append_all: every command
    // that can take it gets APPEND, so that the reply keeps every answer.
    ScriptSource(FILE* in, std::string label, std::string bare_name, bool append_all = false);

    // 1 with the next script, 0 at the end of the input, -1 with the reason in *error.
    int next(Script* script, std::string* error);

private:
    // 1 with the next line (without its line end), 0 at the end of the input, -1 with
    // the reason in *error.
    int read_line(std::string* line, std::string* error);
    std::string at(int line_no) const;
    int next_bare(Script* script, std::string first_line, std::string* error);

    FILE* in_;
    std::string label_;
    std::string bare_name_;
    bool append_all_;
    int line_no_ = 0;
    enum class Kind { kUnknown, kScripts, kBare } kind_ = Kind::kUnknown;
};

}  // namespace plix
