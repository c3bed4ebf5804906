// The three things the status listener serves, each made from one snapshot.
#pragma once
#include <string>

#include "status/snapshot.h"

namespace brix {

// The Prometheus text exposition format, version 0.0.4.
std::string metrics_text(const BankSnapshot& bank);
// The slots and the open sessions as a JSON document.
std::string status_json(const BankSnapshot& bank);
// A self-contained HTML page: the tables filled in, refreshed from /status.json.
std::string status_page(const BankSnapshot& bank);
// The Content-Security-Policy that goes with the page: its own inline style and script
// (by their hashes) and requests to its own origin, nothing else.
std::string status_page_policy();

}  // namespace brix
