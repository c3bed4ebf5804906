// One PLIX session of the command: the connection, opened when the first script
// needs it, and the exchange of a script for its reply. Every failure is told on
// stderr in words, so that main only counts outcomes.
#pragma once
#include <memory>
#include <string>

#include "plixclient/client.h"
#include "tools/plix/reply.h"

namespace plix {

// The longest reply line and the most bytes of one reply taken from a server; its
// own replies stay below 8192 bytes.
constexpr size_t kMaxReplyLineBytes = 16384;
constexpr size_t kMaxReplyBytes = 65536;

// Prints "plix: <message>" on stderr, after what stdout holds so far.
void tell(const std::string& message);

struct Target {
    std::string host_port;
    std::string server_name;  // empty: the host of host_port
    std::string ca, cert, key;
    bool has_pass = false;     // for the message when the key does not load
    bool key_in_cert = false;  // no key was named: it is looked for in the certificate's file
    brix::PlixCredentials credentials;
    int timeout_ms = brix::kPlixDefaultTimeoutMs;
    bool strict_sw = false;  // a status word other than 90 00 or 61 xx is an error answer
};

enum class Outcome {
    kSuccess,      // every answer of the reply is a success
    kErrorAnswer,  // the reply holds an error answer
    kFailed,       // no complete reply: the connection is closed
};

// The exit status that an outcome calls for: 0, 1 or 2.
inline int exit_status(Outcome o) {
    return o == Outcome::kSuccess ? 0 : o == Outcome::kErrorAnswer ? 1 : 2;
}

class Session {
public:
    Session(const Target& target, ReplyPrinter& printer);

    // Opens the connection unless it is open; false with the reason told.
    bool open();
    bool is_open() const { return conn_.is_open(); }
    // A connection whose server has closed its end since the last reply is closed
    // here too; false then.
    bool still_open();
    void close();

    // Sends one script (its text ends with the END line) and prints its reply. what
    // names the script in messages. The connection is opened for the first script;
    // after a script's XEND or QUIT only open() opens a new one.
    Outcome run(const std::string& script, const std::string& what);
    // The last reply answered XEND or QUIT: the server has ended the session.
    bool ended_by_script() const { return ended_by_script_; }
    // The common names of the server's certificate and of the client's own, once open.
    std::string server_cn() const;
    std::string client_cn() const;
    const std::string& host_port() const { return target_.host_port; }

private:
    Outcome read_reply(const std::string& what);
    Outcome fail(const std::string& message);

    const Target& target_;
    ReplyPrinter& printer_;
    brix::PlixConnection conn_;
    // Received bytes not yet taken as reply lines: at most one line and its end.
    std::unique_ptr<char[]> buf_;
    size_t held_ = 0;
    bool ended_by_script_ = false;
};

}  // namespace plix
