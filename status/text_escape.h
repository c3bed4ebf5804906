// Text that came from a card, a configuration file or a client (reader names, SENs,
// user CNs) is hostile: every status output passes it through here.
#pragma once
#include <string>

namespace brix {

// Valid UTF-8 without control characters: anything else becomes '?'.
std::string clean_text(const std::string& text);

// For HTML text and attribute values (& < > " ').
std::string html_escaped(const std::string& text);

// A JSON string literal, quotes included; < > & are escaped too, so that the document
// stays inert wherever it is pasted.
std::string json_quoted(const std::string& text);

// A Prometheus label value (between its double quotes).
std::string label_escaped(const std::string& text);

}  // namespace brix
