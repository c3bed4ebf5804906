// The status listener hands a client's request head to the HTTP layer and shows text
// from cards, files and clients in three formats. The input is both: as a request
// head, the answer must be one well-formed HTTP/1.1 answer that refuses everything but
// GET and HEAD; as text, each escaped form must hold none of the characters its format
// would read as syntax.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/server_state.h"
#include "status/status_server.h"
#include "status/text_escape.h"

namespace {

void check_escapes(const std::string& text) {
    const std::string html = brix::html_escaped(text);
    if (html.find_first_of("<>\"'") != std::string::npos) __builtin_trap();
    const std::string label = brix::label_escaped(text);
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '\n') __builtin_trap();
        // A quote only ever follows the backslash that escapes it.
        if (label[i] == '\\')
            ++i;
        else if (label[i] == '"')
            __builtin_trap();
    }
    const std::string json = brix::json_quoted(text);
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') __builtin_trap();
    for (unsigned char c : brix::clean_text(text))
        if (c < 0x20 || c == 0x7F) __builtin_trap();
}

void check_answer(const std::string& head) {
    // A server with nothing read: the documents of an empty bank.
    static brix::ServerState* const server = new brix::ServerState();
    const std::string answer = brix::status_http_answer(*server, head, "127.0.0.1", 1);
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.size() < 12) __builtin_trap();
    const int status = std::atoi(answer.c_str() + 9);
    if (status < 100 || status > 599 || answer.find("\r\n\r\n") == std::string::npos) __builtin_trap();
    // The method as a lenient reader would take it, past any empty lines before it.
    const size_t start = head.find_first_not_of("\r\n");
    const std::string method = start == std::string::npos ? "" : head.substr(start, head.find(' ', start) - start);
    if (status == 200 && method != "GET" && method != "HEAD") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_escapes(text);
    check_answer(text);
    return 0;
}
