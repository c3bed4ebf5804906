// The words that senmap takes from hosts and from its command line and hands on to
// HAProxy: every one is checked here before it reaches a map line or a runtime command,
// where a blank, a line end, '#' or ';' would start another entry or another command.
#pragma once
#include <string>
#include <vector>

namespace senmap {

// The relay routes on the SEN byte for byte (same length, same case), and a SEN holds
// at most 15 characters; a map key is a SEN that is also a plain host name: letters,
// digits, '.', '-' and '_'.
constexpr size_t kSenMax = 15;
bool is_map_key(const std::string& sen);

// A backend name of the HAProxy configuration: the same characters, at most 64.
constexpr size_t kBackendMax = 64;
bool is_backend_name(const std::string& name);

// A map as the runtime API names it: its file path (letters, digits, '/', '.', '-',
// '_') or "#<id>"; at most 255 characters.
bool is_map_name(const std::string& name);

// A SEID of a LIST answer that may go into a GET-SEN line: 1 to 63 visible ASCII
// characters (the server splits lines at blanks, so none can hold one).
constexpr size_t kSeidMax = 63;
bool is_seid(const std::string& seid);

// The SEIDs of a LIST answer text ("0 1 999 "); false when it holds more than `max`
// or a SEID that is_seid refuses (*bad gets that word).
bool split_list(const std::string& text, size_t max, std::vector<std::string>* seids, std::string* bad);

// A GET-SEN answer text "SEN [AID= default]" or "SEN [AID= HEX]": the SEN and the AID
// text ("" for default). False when the text has another form.
bool parse_get_sen(const std::string& text, std::string* sen, std::string* aid);

// Text from a peer made fit for a message: control characters as \xHH (as
// brix::escape_controls writes them), cut after `max` bytes with "...".
std::string printable(const std::string& text, size_t max = 80);

}  // namespace senmap
