/*
 * Reads command scripts from a stream and hands them out one at a time as text ready to send, with
 * CR LF after each line and with comments and blank lines dropped. The first line that is neither
 * decides how the whole stream is read: BEGIN means framed scripts, any other word means bare
 * commands that are wrapped into one script. next gathers a framed script up to its END, or passes
 * the line it has just read to next_bare. The kind and the line number last from call to call, so
 * errors can name the line.
 */
#include "tools/plix/script_source.h"

#include <cerrno>
#include <cstring>

#include "tools/plix/commands.h"

namespace plix {

namespace {

bool is_separator(char c) {
    return c == ' ' || c == '\r' || c == '\n';
}

// A '#' counts only at the start of the first word, so "APDU 00 #x" is still a command. The test
// of count comes first because first is empty on a blank line.
bool is_comment(const Words& w) {
    return w.count == 0 || w.first[0] == '#';
}

}  // namespace

Words split_words(const std::string& line) {
    Words w;
    size_t i = 0, last_begin = 0, last_end = 0;
    const size_t n = line.size();
    for (;;) {
        while (i < n && is_separator(line[i])) ++i;
        if (i == n) break;
        last_begin = i;
        while (i < n && !is_separator(line[i])) ++i;
        last_end = i;
        if (w.count == 0) w.first = line.substr(last_begin, last_end - last_begin);
        ++w.count;
    }
    if (w.count > 0) w.last = line.substr(last_begin, last_end - last_begin);
    return w;
}

// Gives an empty string for a good line, otherwise a phrase that the callers put after "the line
// ".
std::string check_line(const std::string& line) {
    if (line.size() > kMaxLineBytes) return "is longer than " + std::to_string(kMaxLineBytes) + " bytes";
    if (line.find('\n') != std::string::npos) return "holds a line feed";
    if (line.find('\0') != std::string::npos) return "holds a zero byte";
    Words w = split_words(line);
    if (w.count == 0) return "has no words";
    if (w.count > kMaxWords) {
        return "has " + std::to_string(w.count) + " words; the server ends the session on more than " +
               std::to_string(kMaxWords);
    }
    return "";
}

// The name must stay one word of the BEGIN line, so "dir/my file" gives "my_file". A path that
// ends in a slash leaves nothing and takes the default name.
std::string script_name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : name) {
        if (is_separator(c)) c = '_';
    }
    if (name.size() > 64) name.resize(64);
    return name.empty() ? kCommandScriptName : name;
}

ScriptSource::ScriptSource(FILE* in, std::string label, std::string bare_name, bool append_all)
    : in_(in), label_(std::move(label)), bare_name_(std::move(bare_name)), append_all_(append_all) {}

std::string ScriptSource::at(int line_no) const {
    return label_ + ":" + std::to_string(line_no);
}

// Returns 1 for a line, 0 at the end of the input, -1 on an error. A last line without a line feed
// still counts as a line.
int ScriptSource::read_line(std::string* line, std::string* error) {
    line->clear();
    bool any = false, too_long = false, nul = false;
    int c;
    while ((c = getc(in_)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (c == '\0') nul = true;
        // One byte more than a line may hold, for the carriage return taken off below.
        if (line->size() <= kMaxLineBytes) {
            line->push_back(static_cast<char>(c));
        } else {
            // The rest of an overlong line is read but not stored, so memory stays bounded
            // whatever the input.
            too_long = true;
        }
    }
    // getc gives EOF for a failed read too; only ferror tells it from the end of the file.
    if (c == EOF && ferror(in_)) {
        *error = label_ + ": cannot read: " + std::strerror(errno);
        return -1;
    }
    if (!any) return 0;
    ++line_no_;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (too_long || line->size() > kMaxLineBytes) {
        *error = at(line_no_) + ": the line is longer than " + std::to_string(kMaxLineBytes) + " bytes";
        return -1;
    }
    if (nul) {
        *error = at(line_no_) + ": the line holds a zero byte";
        return -1;
    }
    return 1;
}

int ScriptSource::next(Script* script, std::string* error) {
    if (kind_ == Kind::kBare) return 0;  // its one script has gone
    std::string line;
    bool in_script = false;
    for (;;) {
        int r = read_line(&line, error);
        if (r < 0) return -1;
        if (r == 0) {
            if (!in_script) return 0;
            *error = script->where + ": the script has no END line";
            return -1;
        }
        Words w = split_words(line);
        if (is_comment(w)) continue;
        if (kind_ == Kind::kUnknown) kind_ = w.first == "BEGIN" ? Kind::kScripts : Kind::kBare;
        if (kind_ == Kind::kBare) return next_bare(script, line, error);
        // Done before check_line, so that the limits apply to the line as it will be sent.
        if (append_all_ && w.first != "BEGIN" && w.first != "END") line = with_append(line);
        std::string why = check_line(line);
        if (why.empty()) why = case_error(w.first);
        if (!why.empty()) {
            *error = at(line_no_) + ": the line " + why;
            return -1;
        }
        if (!in_script) {
            if (w.first != "BEGIN") {
                *error = at(line_no_) + ": \"" + w.first + "\" outside BEGIN ... END";
                return -1;
            }
            in_script = true;
            script->where = at(line_no_);
            script->text.clear();
        } else if (w.first == "BEGIN") {
            *error = at(line_no_) + ": BEGIN inside the script that begins at " + script->where;
            return -1;
        }
        script->text += line;
        script->text += "\r\n";
        // The count takes in the line ends and the BEGIN and END lines.
        if (script->text.size() > kMaxScriptBytes) {
            *error = script->where + ": the script is longer than " + std::to_string(kMaxScriptBytes) + " bytes";
            return -1;
        }
        if (w.first == "END") return 1;
    }
}

int ScriptSource::next_bare(Script* script, std::string line, std::string* error) {
    script->where = at(line_no_);
    script->text = "BEGIN " + bare_name_ + "\r\n";
    int r = 1;
    // The first pass handles the line that next had already read; a comment's continue still reads
    // the following line. The loop ends with r at 0 for the end of input or -1 for a failed read.
    for (; r == 1; r = read_line(&line, error)) {
        Words w = split_words(line);
        if (is_comment(w)) continue;
        if (append_all_) line = with_append(line);
        std::string why = check_line(line);
        if (why.empty()) why = case_error(w.first);
        if (why.empty() && (w.first == "BEGIN" || w.first == "END"))
            why = "begins with " + w.first + " in a file of bare commands (its first command is not BEGIN)";
        if (!why.empty()) {
            *error = at(line_no_) + ": the line " + why;
            return -1;
        }
        script->text += line;
        script->text += "\r\n";
        if (script->text.size() > kMaxScriptBytes) {
            *error = label_ + ": the commands are longer than " + std::to_string(kMaxScriptBytes) + " bytes";
            return -1;
        }
    }
    if (r < 0) return -1;
    script->text += "END\r\n";
    return 1;
}

}  // namespace plix
