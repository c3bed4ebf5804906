// What the status tests share: plain HTTP over loopback, and the Python probe that
// parses the metrics with prometheus_client and flattens the JSON document.
#pragma once
#include <set>
#include <string>

#include "platform/net.h"

namespace brix::test {

struct HttpAnswer {
    int status = 0;  // 0: no status line came back
    std::string head, body;
};

// Sends request as it is to 127.0.0.1:port and reads until the server closes (at most
// ms). False when nothing could be sent.
// A TCP connection to 127.0.0.1:port whose receives give up after ms; invalid when the
// connect fails.
brix::UniqueFd open_loopback(int port, int ms = 20000);

bool http_exchange(int port, const std::string& request, HttpAnswer* answer, int ms = 20000);
HttpAnswer http_get(int port, const std::string& path);

// The probe's lines for text ("metrics" or "json"); false with its complaint in *lines
// when the text does not parse.
bool probe(const std::string& mode, const std::string& text, std::set<std::string>* lines);

// The value after "key=" or "key " among the lines, or "" when none starts so.
std::string value_of(const std::set<std::string>& lines, const std::string& key);

}  // namespace brix::test
