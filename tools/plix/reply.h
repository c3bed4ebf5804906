// The reply of one script: its lines checked in arrival order and printed, as text
// while they come or as one JSON object once the reply is complete.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace plix {

// One answer line, "+006 002 6F009000": sign, code, number of the command in its
// script, text.
struct Answer {
    char sign = '+';
    int code = 0;
    int number = 0;
    std::string text;
};

// The status word of a successful APDU answer (its last two bytes); false for any
// other answer.
bool answer_status_word(const Answer& a, uint8_t* sw1, uint8_t* sw2);

// False when line (without its line end) is not an answer line.
bool parse_answer(const std::string& line, Answer* a);

// A JSON string with the bytes of s: valid UTF-8 is kept, except the C1 controls
// (U+0080-U+009F), which are escaped like every other control; any other byte is
// written as the code point of the same number, so that every reply makes valid JSON
// and none of its bytes acts on a terminal.
std::string json_string(const std::string& s);

// s for a message: its first 80 bytes, control characters as \xNN.
std::string printable(const std::string& s);

enum class Format {
    kText,         // every reply line
    kAnswersOnly,  // the answer lines, without BEGIN and END
    kJson,         // one object per reply
};

// The bytes of an APDU answer's text, or of a command APDU as sent, as lines of up to
// 16 bytes: spaced hex digits, then the bytes that are printable ASCII ('.' for the
// others). None for text that is not whole bytes of hex digits.
std::vector<std::string> byte_lines(const std::string& hex);

class ReplyPrinter {
public:
    ReplyPrinter(Format format, FILE* out) : format_(format), out_(out) {}
    // Every line sent is shown too, and the bytes and status word of each APDU are
    // shown apart with what the status word means (not in JSON).
    void set_verbose(bool verbose) { verbose_ = verbose && format_ != Format::kJson; }
    bool verbose() const { return verbose_; }
    // A line of a script as it is sent, in verbose mode.
    void sent(const std::string& line);
    void begin(const std::string& line, const std::string& name);
    void answer(const std::string& line, const Answer& a);
    void end(const std::string& line);

private:
    // A line of the server's, its control characters shown as \xNN.
    void print_line(const std::string& line);
    // A line that holds no control character, as it is.
    void write_line(const std::string& shown);
    // APDU bytes as spaced pairs with an ASCII column (-v).
    void print_bytes(const std::string& hex);

    Format format_;
    FILE* out_;
    bool verbose_ = false;
    std::string name_;
    std::vector<Answer> answers_;  // of the reply being read, for JSON
};

// Steps through the lines of one reply: a BEGIN line, answer lines, an END line.
class ReplyParser {
public:
    enum Step { kMore, kDone, kMalformed };
    // strict_sw: an APDU answer whose status word is neither 90 00 nor 61 xx counts as
    // an error answer.
    explicit ReplyParser(ReplyPrinter& printer, bool strict_sw = false) : printer_(printer), strict_sw_(strict_sw) {}

    // One line without its line end.
    Step line(const std::string& line);
    // The reply holds an error answer.
    bool has_error() const { return has_error_; }
    // The reply holds the answer to XEND or QUIT: the server ends the session after it.
    bool ends_session() const { return ends_session_; }

private:
    ReplyPrinter& printer_;
    bool strict_sw_;
    bool begun_ = false;
    bool has_error_ = false;
    bool ends_session_ = false;
};

}  // namespace plix
