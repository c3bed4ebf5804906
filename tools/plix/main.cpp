// plix: a PLIX client for people and for scripts. Sends scripts from files, from
// standard input or from the command line to a brix server, prints each reply as it
// comes (or as JSON), and exits with a status that tells whether every answer was a
// success. On a terminal without input files it prompts for commands.
#include <getopt.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/plix/commands.h"
#include "tools/plix/defaults.h"
#include "tools/plix/interactive.h"
#include "tools/plix/pass_file.h"
#include "tools/plix/reply.h"
#include "tools/plix/script_source.h"
#include "tools/plix/session.h"

#ifndef BRIX_VERSION
// Stands in when the build does not define a version.
#define BRIX_VERSION "unknown"
#endif

using plix::config_path;
using plix::Defaults;
using plix::read_config_file;
using plix::read_environment;

namespace {

// The defaults and limits quoted here are plain text; they have to be changed together with
// parse_options, parse_timeout and host_port_of.
const char kUsage[] =
    "Usage: plix [HOST[:PORT]] --ca FILE --cert FILE [--key FILE] [--pass-file FILE] [options] [FILE...|-]\n"
    "\n"
    "Sends PLIX scripts to a brix server and prints each reply as it comes, one line\n"
    "per reply line. A FILE holds scripts, each from a BEGIN line to an END line, or\n"
    "only commands, which are sent as one script named after the file. '-' is\n"
    "standard input, also read when no FILE is given and it is not a terminal. On a\n"
    "terminal without FILE, plix prompts for commands and sends each as a script.\n"
    "Blank lines and lines that begin with '#' are not sent. PORT is 443 when not given.\n"
    "\n"
    "  --ca, --cacert FILE  CA certificates that the server certificate must chain to\n"
    "  --cert FILE          the client certificate (PEM)\n"
    "  --key FILE           its private key (PEM; default: the key in the --cert file)\n"
    "  --pass-file FILE     the key's pass phrase: the first line of FILE, which only\n"
    "                       its owner may read (chmod 600 FILE)\n"
    "  --host HOST[:PORT]   the server, when it is not the first argument; every\n"
    "                       argument is a FILE then\n"
    "  -e, --command CMD    a command; all of them make one script, each with APPEND\n"
    "                       where the command takes it, so that every answer shows\n"
    "                       (repeatable; no FILE then)\n"
    "  -a, --all-answers    every command of a FILE's scripts with APPEND where the\n"
    "                       command takes it, so that every answer shows\n"
    "  -v, --verbose        every line sent and every answer; APDU bytes spaced with\n"
    "                       their ASCII, the status word apart with its meaning\n"
    "  --strict-sw          a status word other than 90 00 or 61 xx counts as an\n"
    "                       error answer (exit status 1)\n"
    "  --server-name NAME   the name that the server certificate must carry\n"
    "                       (default: HOST)\n"
    "  --timeout TIME       limit for the connect, the handshake and each reply:\n"
    "                       500ms, 5s, 2m, or bare milliseconds (100 ms to 1 hour,\n"
    "                       default 10s)\n"
    "  --json               one JSON object per reply: script, answers (sign, code,\n"
    "                       command, text; data and sw for APDU responses), ok\n"
    "  -q, --quiet          only the answer lines, without BEGIN and END\n"
    "  -h, --help           this text\n"
    "  -V, --version        the version\n"
    "\n"
    "Settings not on the command line come from PLIX_HOST, PLIX_CA, PLIX_CERT,\n"
    "PLIX_KEY and PLIX_PASS_FILE, then from ~/.config/plix/config (lines \"key value\":\n"
    "host, ca, cert, key, pass-file, server-name, timeout).\n"
    "\n"
    "Exit status: 0 every answer of every reply was a success (+); 1 an answer was\n"
    "an error (-); 2 no connection, a certificate refused on either side, a reply\n"
    "cut off or late, unreadable input, or wrong usage.\n";

// The command line's choices, completed by parse_options from the environment and the config file.
// An empty string means not given, which is how the fallbacks recognise what they may fill.
struct Options {
    std::string host_port, ca, cert, key, pass_file, server_name, timeout;
    std::vector<std::string> commands;
    std::vector<std::string> files;
    int timeout_ms = brix::kPlixDefaultTimeoutMs;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool all_answers = false;
    bool strict_sw = false;
    bool key_in_cert = false;  // no key named: the certificate's file holds it
};

// Returns the exit status for wrong usage, so that callers can report and return in one statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "plix: %s\nTry 'plix --help'.\n", message.c_str());
    return 2;
}

// --timeout: a number with the unit ms, s or m, or bare milliseconds; from 100 ms to
// an hour.
bool parse_timeout(const std::string& text, int* out) {
    struct Unit {
        const char* suffix;
        int ms;
    };
    // The suffix has to match in full, so ms is not mistaken for m and the order of the entries
    // does not matter. The empty suffix is bare milliseconds.
    static const Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"", 1}};
    long long v = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, v);
    // from_chars accepts a minus sign, hence the test for v < 0. The upper bound comes before the
    // multiplication: at most 3600000 * 60000 = 216000000000, which fits a long long.
    if (ec != std::errc() || stop == text.data() || v < 0 || v > 3600000) return false;
    const std::string suffix(stop, end);
    for (const Unit& u : kUnits) {
        if (suffix != u.suffix) continue;
        const long long ms = v * u.ms;
        // The range applies to the result: 60m gives 3600000 and passes, 61m gives 3660000 and
        // 50ms gives 50, which are both refused.
        if (ms < 100 || ms > 3600000) return false;
        *out = static_cast<int>(ms);
        return true;
    }
    return false;
}

// HOST:PORT, with the designed port 443 when none is given.
bool host_port_of(const std::string& text, std::string* out) {
    if (text.empty() || text.size() > 261) return false;
    const size_t colon = text.rfind(':');
    const bool bracketed = text.front() == '[';
    // The colons inside the brackets belong to the address: [::1] becomes [::1]:443. "[]" is
    // refused, but *out has been written by then, so it must not be used after a false.
    if (bracketed && text.back() == ']') {
        *out = text + ":443";
        return text.size() > 2;
    }
    if (colon == std::string::npos) {
        *out = text + ":443";
        return true;
    }
    // An IPv6 address without brackets has no port that could be told apart.
    if (!bracketed && text.find(':') != colon) return false;
    // Refuses an empty host (":443") and an empty port ("host:").
    if (colon == 0 || colon + 1 == text.size()) return false;
    *out = text;
    return true;
}

// The options whose value is kept as written.
struct TextOption {
    const char* name;
    std::string Options::*field;
};
const TextOption kTextOptions[] = {
    {"ca", &Options::ca},
    {"cacert", &Options::ca},
    {"host", &Options::host_port},
    {"cert", &Options::cert},
    {"key", &Options::key},
    {"pass-file", &Options::pass_file},
    {"server-name", &Options::server_name},
};
// Used both to add the long options and to recognise their codes, so the two cannot drift apart
// when a row is added.
constexpr int kTextOptionCount = static_cast<int>(sizeof kTextOptions / sizeof kTextOptions[0]);

// -1 to go on, else the exit status.
int parse_options(int argc, char** argv, Options* o) {
    // The codes start at 256, above the letters used for short options. kText has to stay last,
    // because the text options take the codes from it upwards: ca is kText, cacert kText + 1 and
    // host kText + 2.
    enum { kTimeout = 256, kJson, kPassOnCommandLine, kStrictSw, kText };
    std::vector<option> longs = {
        // Named so that they are refused, not taken as abbreviations of --pass-file.
        {"pass", optional_argument, nullptr, kPassOnCommandLine},
        {"password", optional_argument, nullptr, kPassOnCommandLine},
        {"command", required_argument, nullptr, 'e'},
        {"timeout", required_argument, nullptr, kTimeout},
        {"json", no_argument, nullptr, kJson},
        {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},
        {"all-answers", no_argument, nullptr, 'a'},
        {"strict-sw", no_argument, nullptr, kStrictSw},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
    };
    for (int i = 0; i < kTextOptionCount; ++i)
        longs.push_back({kTextOptions[i].name, required_argument, nullptr, kText + i});
    // getopt_long finds the end of the table by an entry of zeros.
    longs.push_back({nullptr, 0, nullptr, 0});
    // Silences getopt's own messages; the default case below reports instead.
    opterr = 0;
    int c;
    // getopt_long moves the arguments that are not options behind the others, so after the loop
    // argv from optind on holds HOST and the FILEs, even when options stood between or after them.
    while ((c = getopt_long(argc, argv, "e:qvahV", longs.data(), nullptr)) != -1) {
        if (c >= kText && c < kText + kTextOptionCount) {
            // The code's distance from kText is the row in kTextOptions. A repeated option
            // overwrites the earlier value, and --ca and --cacert share one member.
            o->*kTextOptions[c - kText].field = optarg;
            continue;
        }
        switch (c) {
            case kPassOnCommandLine:
                return usage_error(
                    "the pass phrase is never taken from the command line, where other users can read it: "
                    "write it into a file that only you may read (chmod 600) and give --pass-file FILE");
            case 'e':
                o->commands.push_back(optarg);
                break;
            case kTimeout:
                o->timeout = optarg;
                break;
            case 'v':
                o->verbose = true;
                break;
            case 'a':
                o->all_answers = true;
                break;
            case kStrictSw:
                o->strict_sw = true;
                break;
            case kJson:
                o->json = true;
                break;
            case 'q':
                o->quiet = true;
                break;
            // Help and version return from inside the loop, before the config file is read, so a
            // broken config file does not get in their way.
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            case 'V':
                std::printf("plix (brix) %s\n", BRIX_VERSION);
                return 0;
            default:
                return usage_error(std::string("unknown option or missing value: ") + argv[optind - 1]);
        }
    }
    // The first argument is the server unless --host, the environment or the file names it.
    Defaults d;
    std::string error;
    // A bad config file stops the command even when the command line gives each setting itself.
    if (!read_config_file(config_path(), &d, &error)) return usage_error(error);
    read_environment(&d);
    // Has to be settled before the first argument is taken: with PLIX_HOST set, "plix a.txt" sends
    // the file a.txt; without it, a.txt would be the server.
    const bool host_elsewhere = !o->host_port.empty() || !d.host.empty();
    if (!host_elsewhere && optind < argc) o->host_port = argv[optind++];
    std::string host_from = "the command line";
    // Here the host was neither an option nor an argument, so it comes from the defaults.
    // host_from then names the variable or the file's line for the messages below.
    if (o->host_port.empty()) {
        o->host_port = d.host;
        host_from = d.host_from;
    }
    // Fills a value only when it is still empty, which is what lets the command line win over the
    // defaults.
    auto take = [](std::string* value, const std::string& fallback) {
        if (value->empty()) *value = fallback;
    };
    take(&o->ca, d.ca);
    take(&o->cert, d.cert);
    take(&o->key, d.key);
    take(&o->pass_file, d.pass_file);
    take(&o->server_name, d.server_name);
    take(&o->timeout, d.timeout);
    if (o->host_port.empty()) return usage_error("HOST is missing (or set PLIX_HOST)");
    // A copy, because host_port_of writes into o->host_port while it still reads its input, and
    // the message has to show the text as it was given.
    const std::string written = o->host_port;
    if (!host_port_of(written, &o->host_port))
        return usage_error("not HOST[:PORT]: " + plix::printable(written) + " (from " + host_from + ")");
    // Left empty, the timeout stays at kPlixDefaultTimeoutMs, set in Options.
    if (!o->timeout.empty() && !parse_timeout(o->timeout, &o->timeout_ms))
        return usage_error("--timeout takes 100ms to 1 hour: 500ms, 5s, 2m, or bare milliseconds; not " +
                           plix::printable(o->timeout));
    // optind has moved past HOST if that was taken from the arguments, so what remains is input
    // files.
    o->files.assign(argv + optind, argv + argc);
    if (o->ca.empty() || o->cert.empty()) return usage_error("--ca and --cert are required (or PLIX_CA, PLIX_CERT)");
    // key_in_cert records that the path was derived and not given, which can no longer be seen
    // once both names are equal.
    if (o->key.empty()) {
        o->key = o->cert;
        o->key_in_cert = true;
    }
    // When the server came from elsewhere, a HOST typed as the first argument has ended up among
    // the files; the longer message explains that.
    if (!o->commands.empty() && !o->files.empty()) {
        return usage_error(host_elsewhere ? "-e commands and input files exclude each other (the server comes from " +
                                                host_from + ", so every argument is a FILE: --host names another)"
                                          : "-e commands and input files exclude each other");
    }
    if (o->verbose && (o->json || o->quiet)) return usage_error("-v excludes --json and -q");
    if (o->server_name.size() > 255) return usage_error("--server-name is longer than 255 bytes");
    return -1;
}

// The -e commands as one script, every command with APPEND; "" with a message when a
// command cannot go into it.
std::string commands_script(const std::vector<std::string>& commands) {
    // The script starts with BEGIN and a fixed name, so a finished one is never "", and "" is free
    // to mean failure.
    std::string script = std::string("BEGIN ") + plix::kCommandScriptName + "\r\n";
    for (const std::string& cmd : commands) {
        plix::Words w = plix::split_words(cmd);
        // The line is checked with its APPEND, since that is what will be sent. POWERON 0 turns
        // into POWERON 0 APPEND; SEN 0 stays as typed.
        std::string line = plix::with_append(cmd);
        std::string why = plix::check_line(line);
        // Tells the user that the text judged was longer than the one typed, for instance when it
        // is only APPEND that takes a line over a limit.
        if (!why.empty() && line != cmd) why += " (APPEND included)";
        if (why.empty()) why = plix::case_error(w.first);
        if (why.empty() && (w.first == "BEGIN" || w.first == "END"))
            why = "begins with " + w.first + ": -e takes commands, plix adds BEGIN and END";
        if (!why.empty()) {
            // The status returned by usage_error is dropped here; main exits with 2 when it sees
            // the empty script.
            usage_error("the command \"" + plix::printable(cmd) + "\" " + why);
            return "";
        }
        script += line;
        script += "\r\n";
    }
    script += "END\r\n";
    // Measured on the whole script, with BEGIN, END, the added APPENDs and the line ends.
    if (script.size() > plix::kMaxScriptBytes) {
        usage_error("the -e commands are longer than " + std::to_string(plix::kMaxScriptBytes) + " bytes");
        return "";
    }
    return script;
}

// Lets stdin sit in the same unique_ptr as opened files without being closed by it.
struct FileClose {
    void operator()(FILE* f) const {
        if (f != stdin) std::fclose(f);
    }
};

// An opened input and the name it has in messages, from which its script name is made too. It owns
// its file, so it can be moved but not copied.
struct Input {
    std::unique_ptr<FILE, FileClose> file;
    std::string label;
};

// Every script of every input in turn; stops at the first failed session or
// unreadable input.
int run_inputs(plix::Session& session, std::vector<Input>& inputs, bool all_answers) {
    int status = 0;
    for (Input& in : inputs) {
        plix::ScriptSource source(in.file.get(), in.label, plix::script_name_of(in.label), all_answers);
        plix::Script script;
        std::string error;
        int r;
        // next() gives 1 with a script to run; a negative result is an error whose reason is in
        // error, and anything else ends this input. Scripts are run as they are read, so those
        // before an unreadable part have already been sent.
        while ((r = source.next(&script, &error)) == 1) {
            int s = plix::exit_status(session.run(script.text, "the script at " + script.where));
            // A failed session ends the whole run, the inputs still waiting included, while an
            // error answer (1) is remembered and the next script goes on.
            if (s == 2) return 2;
            if (s > status) status = s;
        }
        if (r < 0) {
            plix::tell(error);
            return 2;
        }
    }
    return status;
}

}  // namespace

// Checks everything that can be checked locally, in the order options, -e script, input files and
// pass phrase, before the Session is made. Then one of three ways runs: the prompt, the -e script
// or the inputs. All of them share one Session and one printer and return the exit status.
int main(int argc, char** argv) {
    Options o;
    int r = parse_options(argc, argv, &o);
    // 0 after help or version and 2 after wrong usage both end here; -1 goes on.
    if (r >= 0) return r;

    std::string script;
    // The script is built only when there are commands; with commands given, an empty result means
    // that the reason has already been printed.
    if (!o.commands.empty() && (script = commands_script(o.commands)).empty()) return 2;
    const bool interactive = o.commands.empty() && o.files.empty() && isatty(STDIN_FILENO);
    // With nothing named and stdin not a terminal, as in a pipe, plix acts as if "-" had been
    // given.
    if (o.commands.empty() && o.files.empty() && !interactive) o.files.push_back("-");
    // Every input opens before the server is asked anything.
    std::vector<Input> inputs;
    for (const std::string& path : o.files) {
        Input in;
        in.label = path == "-" ? "stdin" : path;
        // With "-" the pointer holds stdin itself, which FileClose leaves open.
        in.file.reset(path == "-" ? stdin : std::fopen(path.c_str(), "rb"));
        if (!in.file) {
            plix::tell("cannot open " + path);
            return 2;
        }
        inputs.push_back(std::move(in));
    }

    std::string pass;
    std::string error;
    if (!o.pass_file.empty() && !plix::read_pass_file(o.pass_file, &pass, &error)) {
        plix::tell(error);
        return 2;
    }
    plix::Target target;
    target.host_port = o.host_port;
    target.server_name = o.server_name;
    target.ca = o.ca;
    target.cert = o.cert;
    target.key = o.key;
    // Tells a pass file that was named from none at all, which the pass string alone would not
    // show if it were empty.
    target.has_pass = !o.pass_file.empty();
    target.key_in_cert = o.key_in_cert;
    target.strict_sw = o.strict_sw;
    target.timeout_ms = o.timeout_ms;
    // A pointer from c_str() lasts only while its string is unchanged. The strings are therefore
    // filled in first, and target and pass are left alone until the session has been closed.
    target.credentials.ca_file = target.ca.c_str();
    target.credentials.cert_file = target.cert.c_str();
    target.credentials.key_file = target.key.c_str();
    target.credentials.password = pass.c_str();

    // --json comes first, so it holds at the prompt too. Otherwise the prompt prints answers only,
    // since the BEGIN and END around each line were added by plix and not typed.
    plix::Format format = o.json                   ? plix::Format::kJson
                          : o.quiet || interactive ? plix::Format::kAnswersOnly
                                                   : plix::Format::kText;
    plix::ReplyPrinter printer(format, stdout);
    printer.set_verbose(o.verbose);
    plix::Session session(target, printer);
    int status;
    if (interactive) {
        status = plix::run_interactive(session, o.quiet);
    } else if (!script.empty()) {
        status = plix::exit_status(session.run(script, "the -e commands"));
    } else {
        status = run_inputs(session, inputs, o.all_answers);
    }
    // Closed before the pass phrase is dropped, because the session's credentials were set from
    // it.
    session.close();
    plix::forget_pass(&pass);
    // The replies are flushed here, after the last of them has been printed and before the status
    // is returned.
    std::fflush(stdout);
    return status;
}
