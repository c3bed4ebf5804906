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

#include "tools/plix/interactive.h"
#include "tools/plix/pass_file.h"
#include "tools/plix/reply.h"
#include "tools/plix/script_source.h"
#include "tools/plix/session.h"

#ifndef BRIX_VERSION
#define BRIX_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "Usage: plix HOST:PORT --ca FILE --cert FILE --key FILE [--pass-file FILE] [options] [FILE...|-]\n"
    "\n"
    "Sends PLIX scripts to a brix server and prints each reply as it comes, one line\n"
    "per reply line. A FILE holds scripts, each from a BEGIN line to an END line, or\n"
    "only commands, which are sent as one script named after the file. '-' is\n"
    "standard input, also read when no FILE is given and it is not a terminal. On a\n"
    "terminal without FILE, plix prompts for commands and sends each as a script.\n"
    "Blank lines and lines that begin with '#' are not sent.\n"
    "\n"
    "  --ca FILE            CA certificates that the server certificate must chain to\n"
    "  --cert FILE          the client certificate (PEM)\n"
    "  --key FILE           its private key (PEM)\n"
    "  --pass-file FILE     the key's pass phrase: the first line of FILE, which only\n"
    "                       its owner may read (chmod 600 FILE)\n"
    "  -e, --command CMD    a command; all of them make one script, each with APPEND\n"
    "                       so that every answer shows (repeatable; no FILE then)\n"
    "  --server-name NAME   the name that the server certificate must carry\n"
    "                       (default: HOST)\n"
    "  --timeout MS         limit for the connect, the handshake and each reply\n"
    "                       (100 to 3600000, default 10000)\n"
    "  --json               one JSON object per reply: script, answers (sign, code,\n"
    "                       command, text; data and sw for APDU responses), ok\n"
    "  -q, --quiet          only the answer lines, without BEGIN and END\n"
    "  -h, --help           this text\n"
    "  -V, --version        the version\n"
    "\n"
    "Exit status: 0 every answer of every reply was a success (+); 1 an answer was\n"
    "an error (-); 2 no connection, a certificate refused on either side, a reply\n"
    "cut off or late, unreadable input, or wrong usage.\n";

struct Options {
    std::string host_port, ca, cert, key, pass_file, server_name;
    std::vector<std::string> commands;
    std::vector<std::string> files;
    int timeout_ms = brix::kPlixDefaultTimeoutMs;
    bool json = false;
    bool quiet = false;
};

int usage_error(const std::string& message) {
    std::fprintf(stderr, "plix: %s\nTry 'plix --help'.\n", message.c_str());
    return 2;
}

// --timeout: milliseconds, from 100 to an hour.
bool parse_timeout(const std::string& text, int* out) {
    int v = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || stop != end || v < 100 || v > 3600000) return false;
    *out = v;
    return true;
}

// The options whose value is kept as written.
struct TextOption {
    const char* name;
    std::string Options::*field;
};
const TextOption kTextOptions[] = {
    {"ca", &Options::ca},
    {"cert", &Options::cert},
    {"key", &Options::key},
    {"pass-file", &Options::pass_file},
    {"server-name", &Options::server_name},
};
constexpr int kTextOptionCount = static_cast<int>(sizeof kTextOptions / sizeof kTextOptions[0]);

// -1 to go on, else the exit status.
int parse_options(int argc, char** argv, Options* o) {
    enum { kTimeout = 256, kJson, kPassOnCommandLine, kText };
    std::vector<option> longs = {
        // Named so that they are refused, not taken as abbreviations of --pass-file.
        {"pass", optional_argument, nullptr, kPassOnCommandLine},
        {"password", optional_argument, nullptr, kPassOnCommandLine},
        {"command", required_argument, nullptr, 'e'},
        {"timeout", required_argument, nullptr, kTimeout},
        {"json", no_argument, nullptr, kJson},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
    };
    for (int i = 0; i < kTextOptionCount; ++i)
        longs.push_back({kTextOptions[i].name, required_argument, nullptr, kText + i});
    longs.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "e:qhV", longs.data(), nullptr)) != -1) {
        if (c >= kText && c < kText + kTextOptionCount) {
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
                if (!parse_timeout(optarg, &o->timeout_ms))
                    return usage_error("--timeout takes milliseconds, 100 to 3600000");
                break;
            case kJson:
                o->json = true;
                break;
            case 'q':
                o->quiet = true;
                break;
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
    if (optind >= argc) return usage_error("HOST:PORT is missing");
    o->host_port = argv[optind];
    size_t colon = o->host_port.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == o->host_port.size() || o->host_port.size() > 261)
        return usage_error("not HOST:PORT: " + plix::printable(o->host_port));
    o->files.assign(argv + optind + 1, argv + argc);
    if (o->ca.empty() || o->cert.empty() || o->key.empty()) return usage_error("--ca, --cert and --key are required");
    if (!o->commands.empty() && !o->files.empty()) return usage_error("-e commands and input files exclude each other");
    if (o->server_name.size() > 255) return usage_error("--server-name is longer than 255 bytes");
    return -1;
}

// The -e commands as one script, every command with APPEND; "" with a message when a
// command cannot go into it.
std::string commands_script(const std::vector<std::string>& commands) {
    std::string script = std::string("BEGIN ") + plix::kCommandScriptName + "\r\n";
    for (const std::string& cmd : commands) {
        plix::Words w = plix::split_words(cmd);
        bool has_append = w.count > 1 && w.last == "APPEND";
        std::string line = has_append ? cmd : cmd + " APPEND";
        std::string why = plix::check_line(line);
        if (!why.empty() && !has_append) why += " (APPEND included)";
        if (why.empty() && (w.first == "BEGIN" || w.first == "END"))
            why = "begins with " + w.first + ": -e takes commands, plix adds BEGIN and END";
        if (!why.empty()) {
            usage_error("the command \"" + plix::printable(cmd) + "\" " + why);
            return "";
        }
        script += line;
        script += "\r\n";
    }
    script += "END\r\n";
    if (script.size() > plix::kMaxScriptBytes) {
        usage_error("the -e commands are longer than " + std::to_string(plix::kMaxScriptBytes) + " bytes");
        return "";
    }
    return script;
}

struct FileClose {
    void operator()(FILE* f) const {
        if (f != stdin) std::fclose(f);
    }
};

struct Input {
    std::unique_ptr<FILE, FileClose> file;
    std::string label;
};

// Every script of every input in turn; stops at the first failed session or
// unreadable input.
int run_inputs(plix::Session& session, std::vector<Input>& inputs) {
    int status = 0;
    for (Input& in : inputs) {
        plix::ScriptSource source(in.file.get(), in.label, plix::script_name_of(in.label));
        plix::Script script;
        std::string error;
        int r;
        while ((r = source.next(&script, &error)) == 1) {
            int s = plix::exit_status(session.run(script.text, "the script at " + script.where));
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

int main(int argc, char** argv) {
    Options o;
    int r = parse_options(argc, argv, &o);
    if (r >= 0) return r;

    std::string script;
    if (!o.commands.empty() && (script = commands_script(o.commands)).empty()) return 2;
    const bool interactive = o.commands.empty() && o.files.empty() && isatty(STDIN_FILENO);
    if (o.commands.empty() && o.files.empty() && !interactive) o.files.push_back("-");
    // Every input opens before the server is asked anything.
    std::vector<Input> inputs;
    for (const std::string& path : o.files) {
        Input in;
        in.label = path == "-" ? "stdin" : path;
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
    target.has_pass = !o.pass_file.empty();
    target.timeout_ms = o.timeout_ms;
    target.credentials.ca_file = target.ca.c_str();
    target.credentials.cert_file = target.cert.c_str();
    target.credentials.key_file = target.key.c_str();
    target.credentials.password = pass.c_str();

    plix::Format format = o.json                   ? plix::Format::kJson
                          : o.quiet || interactive ? plix::Format::kAnswersOnly
                                                   : plix::Format::kText;
    plix::ReplyPrinter printer(format, stdout);
    plix::Session session(target, printer);
    int status;
    if (interactive) {
        status = plix::run_interactive(session, o.quiet);
    } else if (!script.empty()) {
        status = plix::exit_status(session.run(script, "the -e commands"));
    } else {
        status = run_inputs(session, inputs);
    }
    session.close();
    plix::forget_pass(&pass);
    std::fflush(stdout);
    return status;
}
