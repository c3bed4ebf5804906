// plix as its users run it: against brix_console_lib whose reader is sesim on a
// pseudo-terminal (SEID 0), with the test PKI; against peers that cut a reply off or
// never answer; and at a prompt on a pseudo-terminal of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/plix_instance.h"
#include "tests/support/quiet_peer.h"
#include "tests/support/serial_sesim.h"
#include "tests/support/tls_client.h"
#include "tests/tools/tool_run.h"

using brix::test::run;
using brix::test::RunResult;

namespace {

// Two scripts; the second powers the card on, selects it and reads its data object.
const char kTwoScripts[] =
    "# the card's version first\n"
    "BEGIN first\n"
    "GET-VERSION\n"
    "END\n"
    "\n"
    "BEGIN second\n"
    "POWERON 0 APPEND\n"
    "APDU 0 00A4040000 APPEND\n"
    "APDU 0 80CA010100\n"
    "END\n";
// The second number of an answer is the place of its command within its script, counted from 1
// after BEGIN, and it starts again in the next script. The comment and the blank line of the file
// count for nothing. In the last answer 48656C6C6F is the data, "Hello", and 9000 the status word.
const char kTwoReplies[] =
    "BEGIN first\n+002 001 0.3\nEND\n"
    "BEGIN second\n+008 001 SEID 0 has been powered on\n+006 002 9000\n+006 003 48656C6C6F9000\nEND\n";

// Gives each test a PKI, a card simulator and a console server of its own, and runs plix against
// that server as a separate process. A test therefore judges only what a user could see: standard
// output, standard error, the exit status and the files left behind.
class PlixCommand : public ::testing::Test {
protected:
    // The order matters: the server needs the PKI for its certificates and the simulator's port
    // for its reader, so both exist before it starts. A failed ASSERT here keeps the test's body
    // from running.
    void SetUp() override {
        pki_ = brix::test::make_test_pki();
        ASSERT_FALSE(pki_.empty());
        // The data line makes the card answer 80CA0101 with "Hello" and 9000. The fixed lines each
        // tie a command to one bare status word, and the tests of -v and --strict-sw depend on
        // these pairs.
        brix::test::write_file(dir_.file("sesim.conf"),
                               "name card01\ndata 80CA0101 48656C6C6F\nfixed 80CA0202 6A88\n"
                               "fixed 80CA0203 6A82\nfixed 80CA0204 63C2\nfixed 80CA0205 6C10\n"
                               "fixed 80CA0206 6985\nfixed 80CA0207 6A99\nfixed 80CA0208 9F10\n");
        std::string sesim_output;
        sesim_ = brix::test::start_serial_sesim(SESIM, dir_.file("sesim.conf"), dir_.file("COM1"), &sesim_output);
        ASSERT_TRUE(sesim_) << sesim_output;
        brix::test::PlixInstanceOptions o;
        o.program = BRIX_CONSOLE_LIB;
        o.pki = pki_;
        o.extra_config = "i2c_max_devices 0\n";
        o.files = {{"cardconfig.txt", "seid COM1/card\n"}};
        // The server looks for its ports in this folder, so that COM1/card in cardconfig.txt leads
        // to the port which the simulator was given above.
        o.env = {"BRIX_PORT_DIR=" + dir_.dir()};
        std::string err;
        ASSERT_TRUE(console_.start(o, &err)) << err;
        pass_ = dir_.file("pass");
        brix::test::write_file(pass_, "vimbor\n");
        // plix refuses a pass file that others may access, so without this mode nearly every test
        // would end with status 2.
        ASSERT_EQ(chmod(pass_.c_str(), 0600), 0);
    }

    void TearDown() override {
        // The server goes first, while the card it talks to is still there.
        console_.stop();
        sesim_.reset();
    }

    std::string server() const { return "127.0.0.1:" + std::to_string(console_.port()); }

    // plix at `at` as alice, with her encrypted key and its pass file, then `more`.
    std::vector<std::string> args(const std::vector<std::string>& more, const std::string& at = "") const {
        // The order of these entries is relied on. Options of more come last, so a second --ca or
        // --cert there takes the place of the default one, and OnlyTheCaGivenVouchesForTheServer
        // replaces the entry at index 3, the value of --ca.
        std::vector<std::string> a = {PLIX_PROGRAM,  at.empty() ? server() : at,
                                      "--ca",        pki_ + "root.pem",
                                      "--cert",      pki_ + "alice.pem",
                                      "--key",       pki_ + "alicekey.pem",
                                      "--pass-file", pass_};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    // An environment without the user's plix settings: HOME is the scratch folder.
    // Entries of more stand instead.
    std::vector<std::string> isolated(std::vector<std::string> more = {}) const {
        for (std::string name : {"PLIX_HOST=", "PLIX_CA=", "PLIX_CERT=", "PLIX_KEY=", "PLIX_PASS_FILE=",
                                 "XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "HOME="}) {
            bool given = false;
            // The name is compared with its "=", so that only the very same variable counts as
            // given. With {"TERM=vt100"} none matches and all eight defaults are added. With a
            // PLIX_HOST entry the caller's value stays and the other seven are added.
            for (const std::string& m : more) given = given || m.compare(0, name.size(), name) == 0;
            // HOME gets a real folder, since plix looks below it for its configuration and its
            // history. The others are set to nothing, which hides a value from the environment of
            // whoever runs the tests.
            if (!given) more.push_back(name == "HOME=" ? name + dir_.dir() : name);
        }
        return more;
    }

    RunResult plix(const std::vector<std::string>& more, const std::string& input = "") const {
        return run(args(more), input, isolated());
    }

    // Returns the full path, ready to be used as an argument. The name matters in some tests,
    // because plix repeats it in its messages and, for bare commands, in the BEGIN line.
    std::string file(const std::string& name, const std::string& content) const {
        brix::test::write_file(dir_.file(name), content);
        return dir_.file(name);
    }

    std::string pki_, pass_;
    // Members are destroyed in reverse order, so the folder goes only after the processes declared
    // below it, which have files in it.
    brix::test::TempDir dir_;
    std::unique_ptr<brix::test::Process> sesim_;
    brix::test::PlixInstance console_;
};

TEST_F(PlixCommand, CommandsAndScriptsPrintTheirRepliesLineByLine) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;  // standard input
        std::string out;
    };
    const std::string two = file("two.plix", kTwoScripts);
    // This file has CR LF line ends and a space in its name. The CR must not reach the commands,
    // and the space becomes an underscore in the script's name, which has to be a single word.
    const std::string bare = file("bare commands.txt", "POWERON 0 APPEND\r\nAPDU 0 00A4040000\r\n");
    // Two pairs of rules meet in these rows. Commands from -e all show their answers though none
    // carries APPEND, because plix adds it, but an APPEND that is already there is not doubled.
    // Scripts keep their own BEGIN names, while commands without a script get the name plix or
    // that of their file.
    const Case cases[] = {
        {"-e commands: each answer shows",
         {"-e", "POWERON 0", "-e", "APDU 0 00A4040000", "-e", "APDU 0 80CA010100"},
         "",
         "BEGIN plix\n+008 001 SEID 0 has been powered on\n+006 002 9000\n+006 003 48656C6C6F9000\nEND\n"},
        {"-e with APPEND already there, answers only",
         {"-q", "-e", "ECHO one APPEND", "-e", "ECHO two"},
         "",
         "+009 001 one\n+009 002 two\n"},
        {"two scripts of a file", {two}, "", kTwoReplies},
        {"the same from standard input", {"-"}, kTwoScripts, kTwoReplies},
        {"standard input without a FILE", {}, kTwoScripts, kTwoReplies},
        {"a file of bare commands is one script named after it",
         {bare},
         "",
         "BEGIN bare_commands.txt\n+008 001 SEID 0 has been powered on\n+006 002 9000\nEND\n"},
        {"files and standard input in turn",
         {"-q", bare, "-"},
         "BEGIN third\nECHO x\nEND\n",
         "+008 001 SEID 0 has been powered on\n+006 002 9000\n+009 001 x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each run is a session of its own, and the card does not stay powered between them:
        // POWERON answers "has been powered on" in row after row, and not that it was already
        // powered.
        RunResult r = plix(c.args, c.input);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        // A successful run must leave standard error empty, so that a stray warning fails the test
        // too.
        EXPECT_EQ(r.err, "");
    }
}

// Three results are told apart. Status 0 means that every answer was a success, 1 that the replies
// came but held an error answer, and 2 that plix could not do its work: wrong usage, a refused
// connection or a faulty script.
TEST_F(PlixCommand, ExitStatusSaysWhetherEveryAnswerWasASuccess) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;  // a part of the message; "" for none at all
    };
    // The card is off, so the APDU fails and ends script a before its ECHO, which leaves no
    // answer. Script b still runs and succeeds, yet the status must remain 1.
    const std::string error_first =
        file("error-first.plix", "BEGIN a\nAPDU 0 00B0000000\nECHO dropped\nEND\nBEGIN b\nECHO fine\nEND\n");
    // The content equals that of the good pass file, so only the mode can be the reason for the
    // refusal.
    const std::string open_pass = file("open-pass", "vimbor\n");
    ASSERT_EQ(chmod(open_pass.c_str(), 0640), 0);
    std::string forty_words = "ECHO";
    for (int i = 1; i < 40; ++i) forty_words += " w";
    const std::string powered_off = "-706 001 APDU error, SEID 0 is powered off, POWERON is required \n";
    // Where a row repeats an option that args() already sets, the row's value must win. Most
    // faults are found before anything is sent, so their expected output is empty. The stray
    // command is different: script a has been answered by then, so its reply is printed and the
    // status is 2 all the same.
    const Case cases[] = {
        {"an error answer", {"-e", "APDU 0 00B0000000"}, 1, "BEGIN plix\n" + powered_off + "END\n", ""},
        {"an error in the first of two scripts counts though the second succeeds",
         {error_first},
         1,
         "BEGIN a\n" + powered_off + "END\nBEGIN b\n+009 001 fine\nEND\n",
         ""},
        {"a server certificate from another CA",
         {"--ca", pki_ + "rogue.pem", "-e", "LIST"},
         2,
         "",
         "plix: server certificate not accepted: "},
        {"a client certificate that the server refuses",
         {"--cert", pki_ + "rogue-alice.pem", "--key", pki_ + "rogue-alice-plain.pem", "-e", "LIST"},
         2,
         "",
         "plix: the server refused the client certificate"},
        {"a server name that the certificate does not carry",
         {"--server-name", "other.example", "-e", "LIST"},
         2,
         "",
         "does not name other.example"},
        {"the name it carries, for the address",
         {"--server-name", "localhost", "-q", "-e", "ECHO a"},
         0,
         "+009 001 a\n",
         ""},
        {"a pass file that others may read",
         {"--pass-file", open_pass, "-e", "LIST"},
         2,
         "",
         "has mode 0640: only its owner may have access to it"},
        {"a pass phrase on the command line",
         {"--pass=vimbor", "-e", "LIST"},
         2,
         "",
         "the pass phrase is never taken from the command line"},
        {"-e with a file", {"-e", "LIST", error_first}, 2, "", "exclude each other"},
        {"-e with BEGIN", {"-e", "BEGIN x"}, 2, "", "-e takes commands"},
        {"-e of 40 words, APPEND makes 41", {"-e", forty_words}, 2, "", "has 41 words"},
        {"a file line of 41 words",
         {file("long.plix", "BEGIN a\n" + forty_words + " w\nEND\n")},
         2,
         "",
         "long.plix:2: the line has 41 words"},
        {"a script without END",
         {file("open.plix", "BEGIN a\nECHO a\n")},
         2,
         "",
         "open.plix:1: the script has no END line"},
        {"a command outside a script",
         {file("stray.plix", "BEGIN a\nEND\nECHO b\n")},
         2,
         "BEGIN a\n+001 000 No error\nEND\n",
         "stray.plix:3: \"ECHO\" outside BEGIN ... END"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = plix(c.args);
        EXPECT_EQ(r.code, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            // Only a part is compared, since the rest of a message can hold paths, ports or
            // OpenSSL's own wording.
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }

    // An encrypted key needs its pass phrase; nothing listening is no connection.
    RunResult r = run({PLIX_PROGRAM, server(), "--ca", pki_ + "root.pem", "--cert", pki_ + "alice.pem", "--key",
                       pki_ + "alicekey.pem", "-e", "LIST"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("an encrypted key needs --pass-file"), std::string::npos) << r.err;
    // A port that was free a moment ago has no listener, so the connection is refused at once and
    // the test need not wait for a timeout.
    const std::string nobody_there = "127.0.0.1:" + std::to_string(brix::test::free_port());
    r = run(args({"-e", "LIST"}, nobody_there));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("connection refused: nothing listens at " + nobody_there), std::string::npos) << r.err;
    // The isolated environment is needed here: a PLIX_HOST or a configuration file of the person
    // running the tests would supply the missing host.
    r = run({PLIX_PROGRAM, "-e", "LIST"}, "", isolated());
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("HOST is missing"), std::string::npos) << r.err;

    r = run({PLIX_PROGRAM, "--help"});
    EXPECT_EQ(r.code, 0);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // output begins with the usage line.
    EXPECT_EQ(r.out.rfind("Usage: plix [HOST[:PORT]] --ca FILE --cert FILE [--key FILE]", 0), 0u) << r.out;
    r = run({PLIX_PROGRAM, "--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("plix (brix) ", 0), 0u) << r.out;
}

// Every reply a JSON object on its own line, read back by Python's json module: the
// answers, the APDU response split into data and status word, and texts with bytes
// that JSON must escape.
TEST_F(PlixCommand, JsonRepliesReadBackAsTheyWereAnswered) {
    // The build leaves this macro empty when it finds no Python, and the test is then skipped
    // instead of failed.
    if (std::string(PYTHON3_PROGRAM).empty()) GTEST_SKIP() << "python3 is not installed";
    RunResult r = plix({"--json", file("two.plix", kTwoScripts)});
    ASSERT_EQ(r.code, 0) << r.err;
    // The text holds a quote, a backslash, a tab, the control byte 01, the byte FF, which is never
    // valid in UTF-8, and a well-formed two-byte character. Read back, FF becomes U+00FF and the
    // pair C3 A9 becomes U+00E9.
    RunResult odd = plix({"--json", "-e", "ECHO q\"b\\s\tt\x01\xff\xc3\xa9"});
    ASSERT_EQ(odd.code, 0) << odd.err;
    // The card is off in this new session, so the answer is an error. The reply must still be
    // printed as JSON, with ok false, next to status 1.
    RunResult failed = plix({"--json", "-e", "APDU 0 00B0000000"});
    ASSERT_EQ(failed.code, 1) << failed.err;

    // json.loads raises on a line that is not one whole JSON value, which makes Python's exit
    // status fail the test. ascii() keeps the printed text independent of the locale. A missing
    // key prints as None, while a response with a status word and no data has an empty string,
    // seen as two spaces before 9000.
    const char kRead[] =
        "import json, sys\n"
        "for line in sys.stdin:\n"
        "    r = json.loads(line)\n"
        "    print(r['script'], r['ok'], len(r['answers']))\n"
        "    for a in r['answers']:\n"
        "        print(' ', a['sign'], a['code'], a['command'], ascii(a['text']), a.get('data'), a.get('sw'))\n";
    // The three outputs can simply be joined because each reply ends its own line.
    RunResult read = run({PYTHON3_PROGRAM, "-c", kRead}, r.out + odd.out + failed.out);
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.out,
              "first True 1\n"
              "  + 2 1 '0.3' None None\n"
              "second True 3\n"
              "  + 8 1 'SEID 0 has been powered on' None None\n"
              "  + 6 2 '9000'  9000\n"
              "  + 6 3 '48656C6C6F9000' 48656C6C6F 9000\n"
              "plix True 1\n"
              "  + 9 1 'q\"b\\\\s\\tt\\x01\\xff\\xe9' None None\n"
              "plix False 1\n"
              "  - 706 1 'APDU error, SEID 0 is powered off, POWERON is required ' None None\n");
}

// A server certified by a CA that OpenSSL's environment names, but not by --ca, gets
// nothing: the script (a VERIFY with its PIN) is never sent.
TEST_F(PlixCommand, OnlyTheCaGivenVouchesForTheServer) {
    brix::test::PlixInstance rogue;
    brix::test::PlixInstanceOptions o;
    o.program = BRIX_CONSOLE_LIB;
    o.pki = pki_;
    // The only real difference from the fixture's server is this certificate, which another CA has
    // signed. The client's own files are still those of the shared PKI.
    o.server_cert = "rogue-server";
    o.extra_config = "i2c_max_devices 0\n";
    std::string err;
    ASSERT_TRUE(rogue.start(o, &err)) << err;
    const std::string at = "127.0.0.1:" + std::to_string(rogue.port());
    // OpenSSL takes default trust from either a file or a folder, so both variables are tried,
    // each naming the CA that did sign this server. Accepting either would let the connection
    // through.
    for (const std::string& env : {"SSL_CERT_FILE=" + pki_ + "rogue.pem", "SSL_CERT_DIR=" + pki_ + "rogue-certs"}) {
        SCOPED_TRACE(env);
        RunResult r = run(args({"-e", "ECHO 002000800431323334"}, at), "", {env});
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("plix: server certificate not accepted: "), std::string::npos) << r.err;
    }
    // The second half of the proof, from the server's side: neither the start of the script's text
    // nor the notice of a connected client may appear in its output.
    EXPECT_EQ(rogue.process().output().find("0020008004"), std::string::npos) << rogue.process().output();
    EXPECT_EQ(rogue.process().output().find("is connected"), std::string::npos) << rogue.process().output();
    // With its own CA given the same server is reached: the refusals were the CA's.
    std::vector<std::string> own_ca = args({"-e", "ECHO reached"}, at);
    // Index 3 is the value after --ca in the list that args() builds.
    own_ca[3] = pki_ + "rogue.pem";
    RunResult r = run(own_ca);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "BEGIN plix\n+009 001 reached\nEND\n");
}

// Output shows a server's control characters, never passes them to the terminal: C0
// (tab too), DEL, and C1 (CSI as U+009B in UTF-8, or as a raw byte), in text and JSON.
TEST_F(PlixCommand, ControlBytesOfAReplyAreShownNotSent) {
    // The literal is cut after some escapes because \x takes in every hex digit that follows:
    // "\x07c" written in one piece would be read as one number and not as the byte 07 and the
    // letter c.
    RunResult r = plix({"-q", "-e",
                        "ECHO a\x1b[2Jb\x07"
                        "c\x7f\td\xc2\x9b"
                        "2Je\x9b"
                        "2Jf\xc3\xa9\\"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Each control byte becomes \x and two digits, so C2 9B is shown as two escapes and a lone 9B
    // as one. The letter C3 A9 passes unchanged. The backslash itself turns into \x5C, so that an
    // escape made by plix cannot be confused with the same characters sent by the server.
    EXPECT_EQ(r.out, "+009 001 a\\x1B[2Jb\\x07c\\x7F\\x09d\\xC2\\x9B2Je\\x9B2Jf\xc3\xa9\\x5C\n");
    RunResult json = plix({"--json", "-e",
                           "ECHO a\xc2\x9b"
                           "2Jb\x9b"
                           "2Jc\xc2\x85"
                           "d"});
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_NE(json.out.find("\"text\":\"a\\u009b2Jb\\u009b2Jc\\u0085d\""), std::string::npos) << json.out;
}

// A reply that does not come whole is no success, whoever ended it.
TEST_F(PlixCommand, AReplyCutOffIsReportedAndFails) {
    using Mode = brix::test::QuietPeer::Mode;
    {
        SCOPED_TRACE("the server ends the session on an unknown command, before the next script");
        const std::string cut = file("cut.plix", "BEGIN one\nECHO a\nFOO\nEND\nBEGIN two\nECHO b\nEND\n");
        RunResult r = plix({cut});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "BEGIN one\n-900 002 FOO unknown command...\nEND\n");
        EXPECT_NE(r.err.find("plix: the server ended the session without a reply to the script at " + cut + ":5"),
                  std::string::npos)
            << r.err;
    }
    {
        SCOPED_TRACE("QUIT ends the session: the scripts after it are not sent to a new one");
        // The reply to the first script is complete and holds no error, but the second script was
        // never run, so the status has to be 2 and not 0.
        RunResult r = plix({file("quit.plix", "BEGIN one\nQUIT\nEND\nBEGIN two\nECHO b\nEND\n")});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "BEGIN one\n+012 001 QUIT\nEND\n");
        EXPECT_NE(r.err.find("the session ended with XEND or QUIT; the script at "), std::string::npos) << r.err;
    }
    for (const char* format : {"--quiet", "--json"}) {
        SCOPED_TRACE(std::string("a peer ends the session after the first answer line, ") + format);
        brix::test::QuietPeer peer(pki_, {Mode::kCutReply});
        RunResult r = run(args({format, "-e", "APDU 0 00A4040000"}, peer.address()));
        EXPECT_EQ(r.code, 2);
        // With --quiet an answer line is printed as it comes, so the one received before the cut
        // is already out. A JSON object needs the whole reply, so nothing is printed instead of
        // half an object.
        EXPECT_EQ(r.out, std::string(format) == "--json" ? "" : "+006 001 9000\n");
        EXPECT_NE(r.err.find("the server ended the session in the middle of the reply to the -e commands"),
                  std::string::npos)
            << r.err;
    }
    {
        SCOPED_TRACE("a peer that never answers: the reply's time limit");
        brix::test::QuietPeer peer(pki_, {Mode::kSilentTls});
        // A number without a unit counts as milliseconds, and 300 lies above the lower limit of
        // 100 ms. The peer never answers, so only this limit ends the run.
        RunResult r = run(args({"--timeout", "300", "-e", "ECHO a"}, peer.address()));
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("no complete reply to the -e commands within 300 ms"), std::string::npos) << r.err;
    }
}

// At a prompt on a terminal: commands sent one by one, a slip caught before it can
// end the session, line editing and history, .quit.
TEST_F(PlixCommand, InteractiveOnATerminal) {
    // No command, file or standard input is given, and the input is a terminal, which makes plix
    // show its prompt. A fixed TERM keeps the line editor's behaviour the same wherever the test
    // runs.
    brix::test::Process term(args({}), "", isolated({"TERM=vt100"}), brix::test::Process::Io::kTerminal);
    // Typing starts only after the prompt is there, and each later step waits for the answer
    // before it, so that no key is sent while plix is busy.
    ASSERT_TRUE(term.wait_for("plix> ", 15000)) << term.output();
    ASSERT_TRUE(term.write("POWERON 0\r"));
    EXPECT_TRUE(term.wait_for("+008 001 SEID 0 has been powered on\r\n", 15000)) << term.output();
    // A command unknown to the server would end the session and take the powered card with it.
    // plix must therefore stop this line, and FOO below, by itself.
    ASSERT_TRUE(term.write("poweron 0\r"));
    EXPECT_TRUE(term.wait_for("plix: the line begins with \"poweron\": commands are upper case (POWERON)", 15000))
        << term.output();
    ASSERT_TRUE(term.write("FOO 0\r"));
    EXPECT_TRUE(term.wait_for("plix: \"FOO\" is not a command (.help lists them)", 15000)) << term.output();
    // Three lines back in the history: POWERON again, on the session that holds the card.
    ASSERT_TRUE(term.write("\x1b[A\x1b[A\x1b[A\r"));
    // The two refused lines are in the history as well, which is why three steps back are needed.
    // The warning in place of a plain success proves that the session of the first POWERON is
    // still the same one.
    EXPECT_TRUE(term.wait_for("+008 001 warning SEID 0 was already powered, POWERON has been ignored\r\n", 15000))
        << term.output();
    // A typing slip taken back with the erase key.
    ASSERT_TRUE(term.write("ECHO helx\x7flo\r"));
    // The byte 7F removes the x, so "helx" becomes "hel" and the line sent is ECHO hello.
    EXPECT_TRUE(term.wait_for("+009 001 hello\r\n", 15000)) << term.output();
    ASSERT_TRUE(term.write("APDU 0 00A4040010A0000000AA\r"));
    EXPECT_TRUE(term.wait_for("-706 001 SELECT error, SEID 0, invalid AID, APDU has been firewalled\r\n", 15000))
        << term.output();
    ASSERT_TRUE(term.write(".quit\r"));
    // Leaving with .quit does not reset the result: the error answers of this session, such as the
    // refused SELECT, make the status 1.
    EXPECT_EQ(term.wait_exit(15000), 1) << term.output();
    // Only answers: no BEGIN and END lines at the prompt.
    EXPECT_EQ(term.output().find("BEGIN"), std::string::npos) << term.output();
}

// -v: every line as sent, each APDU's bytes with their ASCII, its status word apart
// with what it means.
TEST_F(PlixCommand, VerboseShowsTheLinesTheBytesAndTheStatusWords) {
    RunResult r = plix(
        {"-v", "-e", "POWERON 0", "-e", "APDU 0 00A4040000", "-e", "APDU 0 80CA010100", "-e", "APDU 0 80CA020200"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Lines marked "> " show what is really sent, with the BEGIN, APPEND and END that plix adds.
    // The bytes of a response appear without the status word, which has its own line. The answer
    // 6A88 keeps its plus sign and the status stays 0, because the card did reply.
    EXPECT_EQ(r.out,
              "> BEGIN plix\n"
              "> POWERON 0 APPEND\n"
              "> APDU 0 00A4040000 APPEND\n"
              "    00 A4 04 00 00                                   .....\n"
              "> APDU 0 80CA010100 APPEND\n"
              "    80 CA 01 01 00                                   .....\n"
              "> APDU 0 80CA020200 APPEND\n"
              "    80 CA 02 02 00                                   .....\n"
              "> END\n"
              "BEGIN plix\n"
              "+008 001 SEID 0 has been powered on\n"
              "+006 002 9000\n"
              "    SW 90 00: normal processing\n"
              "+006 003 48656C6C6F9000\n"
              "    48 65 6C 6C 6F                                   Hello\n"
              "    SW 90 00: normal processing\n"
              "+006 004 6A88\n"
              "    SW 6A 88: referenced data or reference data not found\n"
              "END\n");
    // Exact rows, a row for every SW2 of its SW1, counts in SW2, and a status word the
    // table does not know.
    const std::pair<const char*, const char*> words[] = {
        {"03", "    SW 6A 82: file or application not found"},
        {"04", "    SW 63 C2: warning: counter 2 (tries left, for a verification)"},
        {"05", "    SW 6C 10: wrong Le field: 16 bytes available"},
        {"06", "    SW 69 85: conditions of use not satisfied"},
        {"07", "    SW 6A 99: wrong parameters P1-P2"},
        {"08", "    SW 9F 10"},
    };
    std::vector<std::string> cmds = {"-v", "-e", "POWERON 0", "-e", "APDU 0 00A4040000"};
    for (const auto& w : words) {
        cmds.push_back("-e");
        // The first part of each pair is the last byte of the command in sesim.conf. "04" makes
        // 80CA020400, for which the card answers 63C2, and the 2 at its end is shown as the
        // counter. "05" leads to 6C10, where hex 10 is the 16 bytes of the message.
        cmds.push_back(std::string("APDU 0 80CA02") + w.first + "00");
    }
    r = plix(cmds);
    EXPECT_EQ(r.code, 0) << r.err;
    // The line end belongs to the search, so 9F 10, which has no known meaning, must stand there
    // without any text behind it.
    for (const auto& w : words) EXPECT_NE(r.out.find(std::string(w.second) + "\n"), std::string::npos) << w.second;
    r = plix({"-v", "-q", "-e", "LIST"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("-v excludes --json and -q"), std::string::npos) << r.err;
}

// APPEND only where the command takes it, every answer of a file with -a, status words
// that fail a shell script with --strict-sw, and commands in lower case caught before
// they reach the server.
TEST_F(PlixCommand, AnswersKeptStatusWordsCheckedCommandsInUpperCase) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;  // a part of the message; "" for none at all
    };
    // No line here has APPEND. Run as it stands, the file shows just the last answer, numbered
    // 003. With -a the same file must show all three.
    const std::string bare = file("three.txt", "POWERON 0\nAPDU 0 00A4040000\nAPDU 0 80CA010100\n");
    // Two lines make this script harder for -a: ECHO already has its APPEND, and the last command
    // ends in a MORE= word. Four answers, each shown once, are expected.
    const std::string scripts =
        file("s.plix", "BEGIN s\nPOWERON 0\nRESET 0\nECHO x APPEND\nAPDU 0 00A4040000 MORE=61\nEND\n");
    // The first two rows use commands for which an added APPEND would be taken as an argument. The
    // "SEID is missing" answers prove that none was added, and the error ends the script before
    // ECHO z. The rows with --strict-sw print the same answers as without it, and only the status
    // changes.
    const Case cases[] = {
        {"-e GET-SEN: its missing SEID is not APPEND",
         {"-q", "-e", "GET-SEN"},
         1,
         "-511 001 GET-SEN error, SEID is missing\n",
         ""},
        {"-e SEN 0: APPEND would be its new SEN",
         {"-q", "-e", "GET-VERSION", "-e", "SEN", "-e", "ECHO z"},
         1,
         "-510 002 SEN error, SEID is missing\n",
         ""},
        {"a file of commands: the last answer only", {"-q", bare}, 0, "+006 003 48656C6C6F9000\n", ""},
        {"-a: every answer of the file",
         {"-q", "-a", bare},
         0,
         "+008 001 SEID 0 has been powered on\n+006 002 9000\n+006 003 48656C6C6F9000\n",
         ""},
        {"-a on scripts",
         {"-q", "-a", scripts},
         0,
         "+008 001 SEID 0 has been powered on\n+005 002 SEID 0 has been resetted\n+009 003 x\n+006 004 9000\n",
         ""},
        {"a status word of the card's refusal is a success answer",
         {"-q", "-e", "POWERON 0", "-e", "APDU 0 00A4040000", "-e", "APDU 0 80CA020200"},
         0,
         "+008 001 SEID 0 has been powered on\n+006 002 9000\n+006 003 6A88\n",
         ""},
        {"--strict-sw: the same fails",
         {"-q", "--strict-sw", "-e", "POWERON 0", "-e", "APDU 0 00A4040000", "-e", "APDU 0 80CA020200"},
         1,
         "+008 001 SEID 0 has been powered on\n+006 002 9000\n+006 003 6A88\n",
         ""},
        {"--strict-sw: 90 00 passes",
         {"-q", "--strict-sw", "-e", "POWERON 0", "-e", "APDU 0 00A4040000"},
         0,
         "+008 001 SEID 0 has been powered on\n+006 002 9000\n",
         ""},
        {"-e in lower case",
         {"-e", "poweron 0"},
         2,
         "",
         "the command \"poweron 0\" begins with \"poweron\": commands are upper case (POWERON)"},
        {"a file line in lower case",
         {file("lower.plix", "BEGIN a\nECHO a\nList\nEND\n")},
         2,
         "",
         "lower.plix:3: the line begins with \"List\": commands are upper case (LIST)"},
        {"a file that begins in lower case",
         {file("lower-begin.plix", "begin a\nECHO a\nend\n")},
         2,
         "",
         "lower-begin.plix:1: the line begins with \"begin\": commands are upper case (BEGIN)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = plix(c.args);
        EXPECT_EQ(r.code, c.status) << r.err;
        // For a lower-case line the expected output is empty, even where a good ECHO comes first
        // in the script: the fault must be found before any of that script is sent.
        EXPECT_EQ(r.out, c.out);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

// The options as curl and the field spell them, and the settings that a user need not
// type every time: the environment over ~/.config/plix/config, the command line over
// both.
TEST_F(PlixCommand, SettingsFromTheCommandLineTheEnvironmentAndTheFile) {
    const std::string root = pki_ + "root.pem", rogue = pki_ + "rogue.pem";
    // Collects the certificate and its key in one PEM file, so that --cert alone can supply both.
    // The key remains encrypted, which is why the rows that use the file still name the pass file.
    std::string both;
    for (const char* part : {"alice.pem", "alicekey.pem"}) {
        FILE* f = std::fopen((pki_ + part).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) both.append(buf, n);
        std::fclose(f);
    }
    const std::string combined = file("alice-both.pem", both);
    // A complete and working set of settings. Rows that start from it change one thing, so a
    // failure points to that one setting.
    const std::vector<std::string> env = {"PLIX_HOST=" + server(), "PLIX_CA=" + root, "PLIX_CERT=" + pki_ + "alice.pem",
                                          "PLIX_KEY=" + pki_ + "alicekey.pem", "PLIX_PASS_FILE=" + pass_};
    auto with = [&](std::vector<std::string> more, const std::vector<std::string>& extra) {
        more.insert(more.end(), extra.begin(), extra.end());
        return more;
    };
    // mkdir makes one level at a time, so the parent comes first. The folder lies in dir_, which
    // isolated() passes as HOME, and so it is the ~/.config that plix will see.
    ASSERT_EQ(mkdir(dir_.file(".config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.file(".config/plix").c_str(), 0700), 0);
    const std::string config = dir_.file(".config/plix/config");

    struct Case {
        const char* what;
        std::vector<std::string> argv;  // behind the program
        std::vector<std::string> env;
        std::string config;  // ~/.config/plix/config, "" for none
        int status;
        std::string out;
        std::string err;  // a part of the message; "" for none at all
    };
    // Precedence is shown by setting good values against bad ones. In "the environment over the
    // file" the file names the wrong CA and a dead port, so success means that the environment
    // won. In the row after it the bad CA is on the command line, so there the refusal is the
    // right result.
    const Case cases[] = {
        {"--cacert and a PEM with the certificate and its key",
         {server(), "--cacert", root, "--cert", combined, "--pass-file", pass_, "-q", "-e", "ECHO a"},
         {},
         "",
         0,
         "+009 001 a\n",
         ""},
        {"no --key, and no key in the certificate's file",
         {server(), "--ca", root, "--cert", pki_ + "alice.pem", "-e", "LIST"},
         {},
         "",
         2,
         "",
         "no private key in " + pki_ + "alice.pem (--key names the file that holds it)"},
        {"--timeout with its unit",
         {server(), "--ca", root, "--cert", combined, "--pass-file", pass_, "--timeout", "5s", "-q", "-e", "ECHO t"},
         {},
         "",
         0,
         "+009 001 t\n",
         ""},
        {"--timeout below 100 ms", {server(), "--timeout", "50ms", "-e", "LIST"}, {}, "", 2, "", "--timeout takes"},
        {"--timeout in hours", {server(), "--timeout", "1h", "-e", "LIST"}, {}, "", 2, "", "--timeout takes"},
        {"no port: 443",
         {"127.0.0.1", "--ca", root, "--cert", combined, "--pass-file", pass_, "--timeout", "2s", "-e", "LIST"},
         {},
         "",
         2,
         "",
         "127.0.0.1:443"},
        {"everything from the environment", {"-q", "-e", "ECHO env"}, env, "", 0, "+009 001 env\n", ""},
        {"everything from the file",
         {"-q", "-e", "ECHO file"},
         {},
         "# plix at the bench\nhost " + server() + "\nca = " + root + "\ncert " + combined +
             "\npass-file ~/pass\ntimeout 5s\n",
         0,
         "+009 001 file\n",
         ""},
        {"the environment over the file",
         {"-q", "-e", "ECHO over"},
         env,
         "ca " + rogue + "\nhost 127.0.0.1:1\n",
         0,
         "+009 001 over\n",
         ""},
        {"the command line over the environment",
         {"--ca", rogue, "-e", "LIST"},
         env,
         "",
         2,
         "",
         "server certificate not accepted"},
        {"a host from the environment makes every argument a FILE",
         {server(), "-e", "LIST"},
         env,
         "",
         2,
         "",
         "the server comes from PLIX_HOST, so every argument is a FILE: --host names another"},
        {"--host over the environment",
         {"--host", "127.0.0.1:1", "-e", "LIST"},
         env,
         "",
         2,
         "",
         "nothing listens at 127.0.0.1:1"},
        {"a key the file does not know", {"-e", "LIST"}, env, "hots x\n", 2, "", config + ":1: unknown key \"hots\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row begins without the configuration of the row before. On the first pass there is
        // nothing to remove, and that failure is ignored.
        std::remove(config.c_str());
        if (!c.config.empty()) brix::test::write_file(config, c.config);
        // The arguments are spelled out in each row instead of coming from args(), whose options
        // would override the environment and the file under test.
        RunResult r = run(with({PLIX_PROGRAM}, c.argv), "", isolated(c.env));
        EXPECT_EQ(r.code, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

// The prompt names the server and the user, completes command words with Tab, and keeps
// its history between runs in a file that only its owner reads, without PINs.
TEST_F(PlixCommand, PromptBannerCompletionAndHistoryBetweenRuns) {
    // With XDG_STATE_HOME empty the history goes to the usual place below HOME, which is the
    // scratch folder.
    const std::string history = dir_.file(".local/state/plix/history");
    {
        brix::test::Process term(args({}), "", isolated({"TERM=vt100"}), brix::test::Process::Io::kTerminal);
        ASSERT_TRUE(term.wait_for("Connected to " + server() + " (CN=localhost) as CN=alice.", 15000)) << term.output();
        ASSERT_TRUE(term.wait_for("plix> ", 15000)) << term.output();
        // Tab must complete EC to ECHO and also add the space. Without it the line would be one
        // unknown word, and the answer "one" would not come.
        ASSERT_TRUE(term.write("EC\tone\r"));
        EXPECT_TRUE(term.wait_for("+009 001 one\r\n", 15000)) << term.output();
        // GET-SEN and GET-VERSION share "GET-": a first Tab completes that far.
        ASSERT_TRUE(term.write("G\tV\t\r"));
        EXPECT_TRUE(term.wait_for("+002 001 0.3\r\n", 15000)) << term.output();
        // A VERIFY with its PIN, 1234.
        ASSERT_TRUE(term.write("APDU 0 002000810431323334\r"));
        // The card was not powered on, so the PIN is never tested. The line is entered in the
        // history whatever the answer, and that is what the checks below need.
        EXPECT_TRUE(term.wait_for("-706 001 APDU error, SEID 0 is powered off", 15000)) << term.output();
        ASSERT_TRUE(term.write(".quit\r"));
        // The refused APDU makes this 1. Waiting for the exit also makes sure that the history
        // file is finished before it is examined.
        EXPECT_EQ(term.wait_exit(15000), 1) << term.output();
    }
    struct stat st {};
    ASSERT_EQ(stat(history.c_str(), &st), 0);
    // The mask drops the file type and leaves the permission bits: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string kept;
    {
        FILE* f = std::fopen(history.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) kept.append(buf, n);
        std::fclose(f);
    }
    // The start of the VERIFY command is kept, so the line itself was recorded, while the four PIN
    // digits in hex, 31323334, must be absent.
    EXPECT_NE(kept.find("0020008104"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("31323334"), std::string::npos) << kept;

    // The next run finds the first run's lines: four back is ECHO one.
    brix::test::Process term(args({}), "", isolated({"TERM=vt100"}), brix::test::Process::Io::kTerminal);
    ASSERT_TRUE(term.wait_for("plix> ", 15000)) << term.output();
    // The first run left ECHO, GET-VERSION, the APDU and .quit, in that order, so the fourth step
    // up reaches ECHO. The .quit line is part of the history as well.
    ASSERT_TRUE(term.write("\x1b[A\x1b[A\x1b[A\x1b[A\r"));
    EXPECT_TRUE(term.wait_for("+009 001 one\r\n", 15000)) << term.output();
    ASSERT_TRUE(term.write(".quit\r"));
    // The status is 0 here, as the one command of this run succeeded. The error of the earlier run
    // is not carried over with the history.
    EXPECT_EQ(term.wait_exit(15000), 0) << term.output();
}

}  // namespace
