// senmap: asks each relay host over PLIX which SENs its slots carry and writes the
// HAProxy map that routes each SEN to the backend of its host; optionally pushes the
// changes into a running HAProxy through its runtime API.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/cli.h"
#include "tools/senmap/host_query.h"
#include "tools/senmap/map_file.h"
#include "tools/senmap/names.h"
#include "tools/senmap/runtime_api.h"

namespace {

// Hosts are asked one after another, so the longest run grows with this number times
// --host-timeout.
constexpr size_t kMaxHosts = 256;
constexpr size_t kPassMax = 1023;

// The limits and defaults named here are plain text: a change to Options, parse_ms() or the exit
// codes of main() has to be repeated in it.
const char kUsage[] =
    "Usage: senmap --ca FILE --cert FILE --key FILE --map FILE [options] BACKEND=HOST:PORT...\n"
    "\n"
    "Asks each host's PLIX service (LIST, then GET-SEN for every SEID) which secure\n"
    "element names (SENs) its relay serves, and writes HAProxy's map file with one line\n"
    "\"SEN BACKEND\" per name. BACKEND is the backend of that host in haproxy.cfg.\n"
    "\n"
    "  --ca FILE            CA certificates that the hosts' PLIX certificates chain to\n"
    "  --cert FILE          the operator's client certificate (PEM)\n"
    "  --key FILE           its private key (PEM)\n"
    "  --pass-file FILE     first line: the pass phrase of an encrypted key\n"
    "  --map FILE           the map file to write (replaced atomically)\n"
    "  --socket PATH        HAProxy stats socket (level admin): push the changes with\n"
    "                       add map / set map / del map, no reload needed\n"
    "  --map-name NAME      the map as the runtime API names it (default: --map FILE)\n"
    "  --timeout MS         limit for the connect, the handshake and each answer\n"
    "                       (default 5000)\n"
    "  --host-timeout MS    limit for everything asked of one host (default 60000)\n"
    "  -v, --verbose        print the names found on every host\n"
    "  -h, --help           this text\n"
    "  --version            the program's version\n"
    "\n"
    "A host that cannot be reached or refuses the certificate is reported on stderr\n"
    "and its names are left out of the new map; the other hosts' names are written.\n"
    "When no host answers, nothing is written. SENs that are not plain host names\n"
    "(letters, digits, '.', '-', '_', at most 15) are refused; when two hosts serve\n"
    "the same SEN, the host listed first keeps it.\n"
    "\n"
    "Exit status: 0 every host answered and the map was written (and pushed);\n"
    "1 a host failed, no host answered, or the push failed; 2 usage or credential\n"
    "errors, or the map file could not be written.\n";

// Filled by parse_options(). main() hands out pointers into these strings, so the object has to
// stay unchanged while hosts are asked.
struct Options {
    std::string ca, cert, key, pass_file, map, socket, map_name;
    int timeout_ms = 5000;
    int host_timeout_ms = 60000;
    bool verbose = false;
    // Kept in command line order, which decides who keeps a SEN that two hosts serve.
    std::vector<std::pair<std::string, std::string>> hosts;  // backend, host:port
};

// Takes the text only if all of it is a number in range: "5000" passes, while "5s", "" and "99" do
// not. A number too large for long comes back as the largest long and fails the range check. *out
// is untouched on failure.
bool parse_ms(const char* text, int* out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 100 || v > 3600000) return false;
    *out = static_cast<int>(v);
    return true;
}

// 0, 1 after --help, or 2 with a message.
int parse_options(int argc, char** argv, Options* o) {
    // The values start above the range of a character, so none of them can equal 'v', 'h' or the
    // '?' that getopt_long returns for an error.
    enum { kCa = 256, kCert, kKey, kPassFile, kMap, kSocket, kMapName, kTimeout, kHostTimeout };
    static const option kLong[] = {
        {"ca", required_argument, nullptr, kCa},
        {"cert", required_argument, nullptr, kCert},
        {"key", required_argument, nullptr, kKey},
        {"pass-file", required_argument, nullptr, kPassFile},
        {"map", required_argument, nullptr, kMap},
        {"socket", required_argument, nullptr, kSocket},
        {"map-name", required_argument, nullptr, kMapName},
        {"timeout", required_argument, nullptr, kTimeout},
        {"host-timeout", required_argument, nullptr, kHostTimeout},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages; the default case below prints one in this program's form.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "vh", kLong, nullptr)) != -1) {
        switch (c) {
            case kCa:
                o->ca = optarg;
                break;
            case kCert:
                o->cert = optarg;
                break;
            case kKey:
                o->key = optarg;
                break;
            case kPassFile:
                o->pass_file = optarg;
                break;
            case kMap:
                o->map = optarg;
                break;
            case kSocket:
                o->socket = optarg;
                break;
            case kMapName:
                o->map_name = optarg;
                break;
            // Both options share one check, and c picks the field to fill and the name in the
            // message.
            case kTimeout:
            case kHostTimeout:
                if (!parse_ms(optarg, c == kTimeout ? &o->timeout_ms : &o->host_timeout_ms)) {
                    std::fprintf(stderr, "senmap: %s takes milliseconds from 100 to 3600000\n",
                                 c == kTimeout ? "--timeout" : "--host-timeout");
                    return 2;
                }
                break;
            case 'v':
                o->verbose = true;
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                return 1;
            default:
                std::fprintf(stderr, "senmap: unknown option or missing value: %s\n%s", argv[optind - 1], kUsage);
                return 2;
        }
    }
    // An option given with an empty value counts as missing too.
    if (o->ca.empty() || o->cert.empty() || o->key.empty() || o->map.empty()) {
        std::fprintf(stderr, "senmap: --ca, --cert, --key and --map are required\n%s", kUsage);
        return 2;
    }
    // The default is set before the check because a file path can hold characters that a runtime
    // command cannot carry. Without --socket the name is not used, so such a path is accepted
    // then.
    if (o->map_name.empty()) o->map_name = o->map;
    if (!o->socket.empty() && !senmap::is_map_name(o->map_name)) {
        std::fprintf(stderr,
                     "senmap: the map name \"%s\" cannot go into a runtime command "
                     "(letters, digits, '/', '.', '-', '_', or #ID)\n",
                     senmap::printable(o->map_name).c_str());
        return 2;
    }
    // getopt_long has moved the operands behind the options, so those from optind on are the
    // hosts, even if options were written between them.
    for (int i = optind; i < argc; ++i) {
        std::string arg = argv[i];
        // The first '=' divides the argument: "be1=relay1:7000" gives backend "be1" and host
        // "relay1:7000". Without one both parts stay empty and the argument is refused. Only the
        // presence of a colon is checked; an address that cannot be used is reported when the host
        // is asked.
        size_t eq = arg.find('=');
        std::string backend = eq == std::string::npos ? "" : arg.substr(0, eq);
        std::string host = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (!senmap::is_backend_name(backend) || host.empty() || host.size() > 255 ||
            host.find(':') == std::string::npos) {
            std::fprintf(stderr,
                         "senmap: \"%s\" is not BACKEND=HOST:PORT (BACKEND: letters, digits, "
                         "'.', '-', '_', at most 64)\n",
                         senmap::printable(arg).c_str());
            return 2;
        }
        o->hosts.emplace_back(backend, host);
    }
    if (o->hosts.empty() || o->hosts.size() > kMaxHosts) {
        std::fprintf(stderr, "senmap: give from 1 to %zu hosts as BACKEND=HOST:PORT\n", kMaxHosts);
        return 2;
    }
    return 0;
}

// Fails only if the file cannot be opened; an empty file gives an empty pass phrase. Lines after
// the first are ignored, a carriage return from a CR LF file is dropped, and anything beyond
// kPassMax bytes is cut off.
bool read_pass(const std::string& path, std::string* pass) {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, *pass);
    if (!pass->empty() && pass->back() == '\r') pass->pop_back();
    if (pass->size() > kPassMax) pass->resize(kPassMax);
    return true;
}

}  // namespace

// Works in stages: options and credentials, then every host in turn, then the map file, then the
// optional push. Each stage returns early if the later ones would have nothing sound to work on.
int main(int argc, char** argv) {
    if (brix::answer_help_or_version(argc, argv, "senmap", kUsage)) return 0;
    Options o;
    // --help gives 1 from parse_options(), which is a success for the caller of the program.
    if (int r = parse_options(argc, argv, &o)) return r == 1 ? 0 : 2;
    std::string pass;
    if (!o.pass_file.empty() && !read_pass(o.pass_file, &pass)) {
        std::fprintf(stderr, "senmap: cannot read %s\n", o.pass_file.c_str());
        return 2;
    }
    brix::PlixCredentials cred;
    // cred borrows these pointers from o and pass, so both must live, unmodified, until the last
    // query_host() call.
    cred.ca_file = o.ca.c_str();
    cred.cert_file = o.cert.c_str();
    cred.key_file = o.key.c_str();
    cred.password = pass.c_str();
    // Forward-secret suites first; AES128-GCM-SHA256 for a host whose cipher_list
    // allows only what the project's remote readers offer.
    cred.cipher_list = "ECDHE+AESGCM:ECDHE+CHACHA20:AES128-GCM-SHA256";
    senmap::QueryLimits limits;
    limits.answer_ms = o.timeout_ms;
    limits.host_ms = o.host_timeout_ms;

    senmap::MapEntries entries;                 // in the order found, for the file
    std::map<std::string, std::string> owners;  // SEN -> the backend that keeps it
    size_t answered = 0;
    for (const auto& h : o.hosts) {
        const std::string& backend = h.first;
        senmap::HostAnswer a = senmap::query_host(h.second, cred, limits);
        // The same credentials serve every host, so the others would fail alike. The run stops
        // before the map file is touched.
        if (a.credentials_failed) {
            std::fprintf(stderr, "senmap: %s\n", a.error.c_str());
            return 2;
        }
        // A host that failed halfway may have left some names in a.sens. They are dropped, so a
        // host enters the map with all the names it gave or with none.
        if (!a.ok) {
            std::fprintf(stderr, "senmap: %s (%s): %s; its names are left out of the map\n", backend.c_str(),
                         h.second.c_str(), a.error.c_str());
            continue;
        }
        // Counts a host that answered even if it gave no usable name, so a map without entries can
        // be written.
        ++answered;
        for (const std::string& sen : a.refused)
            std::fprintf(stderr, "senmap: %s: SEN \"%s\" is not a plain host name; left out\n", backend.c_str(),
                         senmap::printable(sen).c_str());
        // The first test keeps a host with no SEIDs from matching as 0 == 0. Such a host still
        // counts as answered.
        if (a.seids > 0 && a.unreadable == a.seids)
            std::fprintf(stderr, "senmap: %s: none of its %d SEIDs has a SEN this user may read\n", backend.c_str(),
                         a.seids);
        for (const std::string& sen : a.sens) {
            // emplace leaves an existing entry alone and returns it: if be1 and then be2 serve the
            // same SEN, the second call reports no insertion and points to be1. So entries holds
            // each SEN once.
            auto placed = owners.emplace(sen, backend);
            if (!placed.second) {
                const char* owner = placed.first->second.c_str();
                std::fprintf(stderr, "senmap: %s is served by %s and %s; %s keeps it\n", sen.c_str(), owner,
                             backend.c_str(), owner);
                continue;
            }
            entries.emplace_back(sen, backend);
        }
        // Lists what the host serves, including names that an earlier host keeps.
        if (o.verbose) {
            std::printf("%s (%s): %d SEIDs; names:", backend.c_str(), h.second.c_str(), a.seids);
            for (const std::string& sen : a.sens) std::printf(" %s", sen.c_str());
            std::printf("\n");
        }
    }
    // This has to come before the write, or an outage of all hosts would replace a working map
    // with an empty one.
    if (answered == 0) {
        std::fprintf(stderr, "senmap: no host answered; %s is left as it was\n", o.map.c_str());
        return 1;
    }
    std::string error;
    // The file comes before the push: if it cannot be written, the running HAProxy is not changed
    // either.
    if (!senmap::write_map_file(o.map, entries, &error)) {
        std::fprintf(stderr, "senmap: %s\n", error.c_str());
        return 2;
    }
    // The map is written even if some hosts failed, but the status still tells: 2 answers from 3
    // hosts give 1.
    int status = answered == o.hosts.size() ? 0 : 1;
    if (!o.socket.empty()) {
        senmap::PushResult p = senmap::push_map(o.socket, o.map_name, entries, o.timeout_ms);
        for (const std::string& key : p.skipped)
            std::fprintf(stderr, "senmap: HAProxy's map holds \"%s\", which no command can name; left in place\n",
                         senmap::printable(key).c_str());
        // The counts show how far the push got. The map file written above stays as it is, and the
        // result is 1 even if every host answered.
        if (!p.ok) {
            std::fprintf(stderr, "senmap: the push to %s stopped (%d added, %d changed, %d removed): %s\n",
                         o.socket.c_str(), p.added, p.changed, p.removed, p.error.c_str());
            return 1;
        }
        if (o.verbose)
            std::printf("pushed to %s: %d added, %d changed, %d removed\n", o.socket.c_str(), p.added, p.changed,
                        p.removed);
    }
    return status;
}
