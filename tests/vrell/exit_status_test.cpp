// vrell's exit status as a script sees it: 0 only when the run did what it was
// asked, 1 when a session or operation failed, 2 for a usage error, and one line on
// standard error saying why, quiet or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"
#include "scripted_server.h"

using brix::test::Bytes;
using brix::test::Fault;
using brix::test::kPskHex;
using brix::test::ScriptedServer;

namespace {

// Runs the vrell client against a scripted server, and checks exit status, standard output and
// standard error together; a last test does the same for command lines that need no server. The
// peer failures form a table: each row makes the raw bytes the server sends after the handshake,
// sealed with the session's cipher where the record has to open. The server must exist before
// quiet_client runs, which needs its port, and is joined after the client has ended. The
// one-second timeout bounds the row where the server stays silent, and quiet means that a failed
// run must leave standard output empty.
brix::test::RunResult quiet_client(int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {VRELL_PROGRAM, "-c",
                                  "-p",          std::to_string(port),
                                  "-S",          "test",
                                  "-l",          "aesgcm",
                                  "-H",          "psk" + std::string(kPskHex),
                                  "-H",          "quiet",
                                  "-H",          "timeout1",
                                  "-H",          "*hello"};
    a.insert(a.end(), extra.begin(), extra.end());
    return brix::test::run(a);
}

// Counts line ends, not pieces of text: "a\n" gives 1, but "a" without a newline gives 0. A count
// of 1 therefore also requires the message to be terminated.
size_t lines_of(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct PeerCase {
    const char* what;
    // Returns the bytes exactly as they go on the wire, so a row can damage a record after sealing
    // it, skip sealing, or send nothing.
    std::function<Bytes(vrell::RecordCipher& w)> records;
    // Separates rows that send the same bytes: "silence" and "hang-up" both send nothing, and only
    // this flag makes the client report a closed connection instead of a wait that ran out.
    bool hang_up;
    const char* said;  // part of the one line on standard error
};

Bytes key_update(uint8_t request) {
    return {0x18, 0x00, 0x00, 0x01, request};
}

// A server that completes the handshake and then goes wrong in one way: the line
// gets no answer, and the run fails with its reason.
TEST(ExitStatus, EveryPeerFailureAfterTheHandshakeIsOneLineAndStatusOne) {
    using vrell::RecordCipher;
    const PeerCase cases[] = {
        {"alert",
         [](RecordCipher& w) {
             // Level 2 is fatal and 0x28, decimal 40, is handshake_failure. The last argument is
             // the content type, 0x15 for an alert.
             return ScriptedServer::seal(w, {0x02, 0x28}, 0x15);
         },
         false, "alert handshake_failure"},
        {"close_notify",
         [](RecordCipher& w) {
             // An orderly close is still a failure here, because the script line was never
             // answered.
             return ScriptedServer::seal(w, {0x01, 0x00}, 0x15);
         },
         true, "close_notify"},
        {"record that does not open",
         [](RecordCipher& w) {
             Bytes r = ScriptedServer::seal(w, {'o', 'k', '\r', '\n'}, 0x17);
             // The last byte of a sealed record belongs to its authentication tag, so flipping one
             // bit makes decryption fail although header and length stay right. The "ok" inside
             // must not reach standard output.
             r.back() ^= 0x01;
             return r;
         },
         false, "does not open"},
        {"record longer than the protocol allows",
         [](RecordCipher&) {
             // The header announces 0x4105 = 16645 bytes, 5 more than the 16384 + 256 that TLS 1.3
             // allows. Only 59 bytes follow and the connection stays open, so the client has to
             // refuse on the header alone; waiting for the rest would end in the timeout message
             // instead.
             Bytes r = {0x17, 0x03, 0x03, 0x41, 0x05};
             r.resize(64, 0xAA);
             return r;
         },
         false, "longer than"},
        {"handshake messages without end",
         [](RecordCipher& w) {
             Bytes all;
             // Each record holds one empty message of type 4, a session ticket. Tickets are
             // normally skipped, so the client needs a limit on how many it takes in a row, and 40
             // must exceed it.
             for (int i = 0; i < 40; ++i) {
                 Bytes r = ScriptedServer::seal(w, {0x04, 0x00, 0x00, 0x00}, 0x16);
                 all.insert(all.end(), r.begin(), r.end());
             }
             return all;
         },
         false, "handshake messages in a row"},
        {"KeyUpdate of an unknown kind", [](RecordCipher& w) { return ScriptedServer::seal(w, key_update(2), 0x16); },
         false, "malformed KeyUpdate"},
        {"KeyUpdate that does not end its record",
         [](RecordCipher& w) {
             Bytes m = key_update(0);
             // The KeyUpdate itself is valid, but a second message follows it in the same record.
             // The keys change right after a KeyUpdate, so TLS 1.3 requires it to end its record.
             m.insert(m.end(), {0x04, 0x00, 0x00, 0x00});
             return ScriptedServer::seal(w, m, 0x16);
         },
         false, "malformed KeyUpdate"},
        {"silence", [](RecordCipher&) { return Bytes(); }, false, "nothing came from the server"},
        {"hang-up", [](RecordCipher&) { return Bytes(); }, true, "closed the connection"},
    };
    for (const PeerCase& c : cases) {
        Fault f{c.what, nullptr};
        f.app_records = c.records;
        f.hang_up = c.hang_up;
        ScriptedServer srv(f);
        brix::test::RunResult r = quiet_client(srv.port());
        srv.join();
        EXPECT_EQ(r.code, 1) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(lines_of(r.err), 1u) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.compare(0, 7, "vrell: "), 0) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.what << ": " << r.err;
    }
}

TEST(ExitStatus, HandshakeFailureIsOneLineEvenWhenQuiet) {
    Fault f{"Finished does not verify", nullptr, true, true};
    ScriptedServer srv(f);
    brix::test::RunResult r = quiet_client(srv.port());
    srv.join();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    // The session name given with -S appears in the reason, so a script can tell which session
    // failed.
    EXPECT_NE(r.err.find("handshake with test failed: the server's Finished does not verify"), std::string::npos)
        << r.err;
}

TEST(ExitStatus, AnsweredScriptEndsWithZeroAndNothingOnStandardError) {
    Fault f{"echo", nullptr};
    f.app_answer = "fine\r\n";
    ScriptedServer srv(f);
    brix::test::RunResult r = quiet_client(srv.port());
    srv.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "fine\r\n");
    EXPECT_EQ(r.err, "");
}

// Usage errors end with 2 before anything starts; --help and --version start nothing.
TEST(ExitStatus, UsageHelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* out;  // part of standard output
        const char* err;  // part of standard error
    } cases[] = {
        {{"--help"}, 0, "usage: vrell MODE [options]", ""},
        {{"--version"}, 0, "vrell 0.", ""},
        {{}, 2, "", "usage: vrell MODE"},
        {{"nomode"}, 2, "", "unknown mode nomode"},
        {{"-c", "-H", "nosuchword"}, 2, "", "Unknown -H option nosuchword"},
        {{"-c", "-p", "1"}, 2, "", "no PSK for localhost"},
        {{"-c", "-H", "rimvrell", "-H", "psk" + std::string(kPskHex)}, 2, "", "-H rpsk"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {VRELL_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        brix::test::RunResult r = brix::test::run(argv);
        // An empty argument list has no first element to use as a name.
        std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.code, c.code) << name << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << name << ": " << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << name << ": " << r.err;
        // The status decides the stream: --help prints its usage text on standard output, while a
        // call without arguments prints it on standard error, and the other stream stays empty.
        if (c.code == 0) {
            EXPECT_EQ(r.err, "") << name;
        } else {
            EXPECT_EQ(r.out, "") << name;
        }
        EXPECT_LT(r.ms, 2000) << name << ": nothing is started";
    }
}

}  // namespace
