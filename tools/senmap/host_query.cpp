#include "tools/senmap/host_query.h"

#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "tools/senmap/names.h"

namespace senmap {

namespace {

using Clock = std::chrono::steady_clock;

// The room of one answer line: a LIST line fits in a server's 8192-byte reply.
constexpr size_t kAnswerRoom = 16384;

std::string open_failure_text(const brix::PlixConnection& c, int answer_ms) {
    switch (c.failure()) {
        case brix::PlixFailure::kLookup:
            return "the host name has no address";
        case brix::PlixFailure::kRefused:
            return "connection refused (no PLIX server at this port)";
        case brix::PlixFailure::kUnreachable:
            return "the host is unreachable";
        case brix::PlixFailure::kTcp:
            return std::string("TCP connection failed: ") + std::strerror(c.sys_error());
        case brix::PlixFailure::kTimedOut:
            return "no connection or handshake within " + std::to_string(answer_ms) + " ms";
        case brix::PlixFailure::kCertificate:
            return std::string("its server certificate was not accepted: ") +
                   X509_verify_cert_error_string(c.verify_error());
        case brix::PlixFailure::kHostName:
            return "its server certificate does not name the host";
        case brix::PlixFailure::kTls: {
            std::string reason = c.tls_reason() ? c.tls_reason() : "no reason given";
            // A server that refuses the client certificate ends the handshake with an alert.
            if (reason.find("alert") != std::string::npos)
                return "the host ended the handshake (" + reason + "): it may not accept this client certificate";
            return "TLS handshake failed: " + reason;
        }
        case brix::PlixFailure::kNone:
            break;
    }
    return "the connection could not be opened";
}

// One host, asked over one connection at a time. An error answer to a script leaves
// the connection's reading in doubt, so the next question goes over a new one.
class HostSession {
public:
    HostSession(const std::string& host_port, const brix::PlixCredentials& credentials, const QueryLimits& limits)
        : host_port_(host_port),
          credentials_(credentials),
          limits_(limits),
          deadline_(Clock::now() + std::chrono::milliseconds(limits.host_ms)),
          answer_(new char[kAnswerRoom]) {}

    // The text of the answer line to `command`; 1 with it in *text, 0 for an error
    // answer or an unreadable reply, -1 when the host failed (the reason in *error).
    int ask(const char* command, const std::string& argument, std::string* text, HostAnswer* out) {
        if (Clock::now() >= deadline_) {
            out->error = "no complete answer within " + std::to_string(limits_.host_ms) + " ms";
            return -1;
        }
        if (!conn_.is_open() && !open(out)) return -1;
        char frame[256];
        int n = std::snprintf(frame, sizeof frame, "BEGIN senmap\r\n%s%s%s\r\nEND\r\n", command,
                              argument.empty() ? "" : " ", argument.c_str());
        if (n < 0 || static_cast<size_t>(n) >= sizeof frame) return 0;
        if (!conn_.send(frame, static_cast<size_t>(n))) {
            out->error = std::string("the host took no ") + command + " request";
            return -1;
        }
        int r = conn_.read_reply(answer_.get(), kAnswerRoom);
        if (r == brix::kPlixTimedOut) {
            out->error =
                std::string("no answer to ") + command + " within " + std::to_string(limits_.answer_ms) + " ms";
            return -1;
        }
        if (r < 0) {
            conn_.close();
            return 0;
        }
        text->assign(answer_.get(), static_cast<size_t>(r));
        return 1;
    }

private:
    bool open(HostAnswer* out) {
        brix::PlixOpenResult r = conn_.open(host_port_.c_str(), credentials_, limits_.answer_ms);
        if (r == brix::PlixOpenResult::kOk) return true;
        if (brix::plix_is_credential_failure(r)) {
            out->credentials_failed = true;
            out->error = "the CA, client certificate or key could not be loaded";
        } else if (r == brix::PlixOpenResult::kAddress) {
            out->error = "not a HOST:PORT address";
        } else {
            out->error = open_failure_text(conn_, limits_.answer_ms);
        }
        return false;
    }

    const std::string& host_port_;
    const brix::PlixCredentials& credentials_;
    QueryLimits limits_;
    Clock::time_point deadline_;
    std::unique_ptr<char[]> answer_;
    brix::PlixConnection conn_;
};

}  // namespace

HostAnswer query_host(const std::string& host_port, const brix::PlixCredentials& credentials,
                      const QueryLimits& limits) {
    HostAnswer out;
    HostSession session(host_port, credentials, limits);
    std::string text;
    int r = session.ask("LIST", "", &text, &out);
    if (r < 0) return out;
    if (r == 0) {
        // An empty LIST answer reads as an error too: either way nothing can be asked.
        out.error = "LIST was refused or named no SEID for this certificate's user";
        return out;
    }
    std::vector<std::string> seids;
    std::string bad;
    if (!split_list(text, kMaxSeids, &seids, &bad)) {
        out.error = seids.size() == kMaxSeids ? "LIST named more than " + std::to_string(kMaxSeids) + " SEIDs"
                                              : "LIST named an unusable SEID \"" + printable(bad) + "\"";
        return out;
    }
    out.seids = static_cast<int>(seids.size());
    for (const std::string& seid : seids) {
        r = session.ask("GET-SEN", seid, &text, &out);
        if (r < 0) return out;
        // No SEN on this slot, or a SEID this user may not resolve.
        if (r == 0) {
            ++out.unreadable;
            continue;
        }
        std::string sen, aid;
        if (!parse_get_sen(text, &sen, &aid)) {
            out.error = "GET-SEN " + printable(seid) + " answered \"" + printable(text) + "\"";
            return out;
        }
        if (!is_map_key(sen)) {
            out.refused.push_back(sen);
            continue;
        }
        // A two-character AID marks an element that does not serve the relay.
        if (aid.size() == 2) {
            ++out.disabled;
            continue;
        }
        if (std::find(out.sens.begin(), out.sens.end(), sen) == out.sens.end()) out.sens.push_back(sen);
    }
    out.ok = true;
    return out;
}

}  // namespace senmap
