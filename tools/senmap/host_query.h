// Asks one host over PLIX which SENs its slots carry: LIST, then GET-SEN for each SEID.
#pragma once
#include <string>
#include <vector>

#include "plixclient/client.h"

namespace senmap {

// A LIST answer names at most this many SEIDs (the size of a server's SEID table).
constexpr size_t kMaxSeids = 1000;

struct QueryLimits {
    int answer_ms = 5000;  // the TCP connect, the handshake, and each answer
    int host_ms = 60000;   // everything asked of one host
};

struct HostAnswer {
    bool ok = false;
    // The credentials did not load: no host can be asked with them.
    bool credentials_failed = false;
    std::string error;  // why the host failed, for a message
    // The SENs that the relay of this host serves, each once, in the order found.
    std::vector<std::string> sens;
    // What was left out, for messages: SENs that may not become map keys as the host
    // wrote them; the counts of SEIDs without a SEN this user may read and of elements
    // disabled for the relay.
    std::vector<std::string> refused;
    int seids = 0;
    int unreadable = 0;
    int disabled = 0;
};

// Asks host_port; the answer says whether the host answered and what it serves.
HostAnswer query_host(const std::string& host_port, const brix::PlixCredentials& credentials,
                      const QueryLimits& limits);

}  // namespace senmap
