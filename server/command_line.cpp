/*
 * Settles from the arguments whether the program answers and exits or goes on to start, and turns
 * the directory argument into the prefix for configuration file names.
 * server_answer_without_starting deals with help, version and the two check options; when it
 * returns false, server_config_prefix reads the same arguments as those of a start. Both use
 * prefix_of and check_prefix, so a named directory is judged alike for a check and for a start.
 * Status 2 means a command line that is not understood, status 1 a prefix that cannot be used.
 */
#include "server/command_line.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/cli.h"
#include "core/settings.h"
#include "server/config_check.h"

namespace brix {

namespace {

// print_usage receives only a stream, so the program name reaches it through this variable, which
// must be set before print_usage is handed on.
const char* g_program = "brixd";

void print_usage(std::FILE* out) {
    const char* p = g_program;
    std::fprintf(out,
                 "Usage: %s [CONFIG-DIR]\n"
                 "       %s -t | -T [CONFIG-DIR]\n"
                 "       %s --help | --version\n"
                 "\n"
                 "Serves the secure elements of this host: the PLIX service (TLS 1.2 with client\n"
                 "certificates) and the TLS-SE relay. CONFIG-DIR holds config.txt, users.txt, the\n"
                 "identifier and policy files; file names are appended to it, so a directory named\n"
                 "without its trailing slash gets one. Without CONFIG-DIR the server reads\n"
                 "./config/ and starts on built-in defaults when ./config/config.txt is missing; a\n"
                 "CONFIG-DIR whose config.txt cannot be read stops the start (exit status 1).\n"
                 "\n"
                 "  -t, --check-config  read config.txt, the identifier and policy files and the\n"
                 "                      certificates (ca_file, ca_dir, crl_file, cert_file,\n"
                 "                      key_file with its password), print every problem with its\n"
                 "                      file and line, and exit: 0 when nothing is wrong, else 1.\n"
                 "                      Starts nothing.\n"
                 "  -T, --dump-config   the same check, then every setting in force (after the\n"
                 "                      defaults and the file), one \"key value\" line each;\n"
                 "                      pass phrases are not shown.\n"
                 "  --help              this text\n"
                 "  --version           the program's version\n"
                 "\n"
                 "These three win over a configuration directory of the same name (write ./-t/).\n"
                 "SIGINT or SIGTERM stop the server after its open sessions (sorvane_wait_end_time);\n"
                 "SIGHUP reads users.txt, the policy and filter files, the CAs and crl_file again\n"
                 "without ending a session. Exit status 2: a command line that is not understood.\n",
                 p, p, p);
}

int refuse(const char* program, const char* what, const char* arg) {
    std::fprintf(stderr, "%s: %s: %s\n%s: --help shows the command line\n", program, what, arg, program);
    return 2;
}

// The whole word must match: "-tx" is not taken here and is later refused by server_config_prefix
// as an unknown option.
bool is_check_word(const char* arg) {
    return std::strcmp(arg, "-t") == 0 || std::strcmp(arg, "--check-config") == 0;
}

bool is_dump_word(const char* arg) {
    return std::strcmp(arg, "-T") == 0 || std::strcmp(arg, "--dump-config") == 0;
}

// A directory named without its trailing slash gets one: the prefix is used as it is
// given, and "/etc/brix" would otherwise read /etc/brixconfig.txt.
std::string prefix_of(const char* arg) {
    std::string prefix = arg;
    struct stat st;
    // The empty test comes first because back() needs a character. A name that is no directory
    // stays as given: "/etc/brix-" then leads to /etc/brix-config.txt.
    if (!prefix.empty() && prefix.back() != '/' && stat(arg, &st) == 0 && S_ISDIR(st.st_mode)) prefix += '/';
    return prefix;
}

// 0 when the prefix can be used, else the exit status (the reason printed).
int check_prefix(const char* program, const std::string& prefix) {
    // The length is measured after prefix_of may have added a slash, so that slash counts towards
    // the limit.
    if (prefix.size() > kConfigDirMax) {
        std::fprintf(stderr, "** Configuration directory longer than %d characters: %s\n",
                     static_cast<int>(kConfigDirMax), prefix.c_str());
        return 1;
    }
    const std::string config = prefix + "config.txt";
    // Opening the file shows that this user can read it, which mere existence would not.
    std::FILE* f = std::fopen(config.c_str(), "r");
    if (!f) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", program, config.c_str(), std::strerror(errno));
        return 1;
    }
    std::fclose(f);
    return 0;
}

}  // namespace

bool server_answer_without_starting(int argc, char** argv, const char* program, const BuildProfile& build,
                                    int* status) {
    g_program = program;
    if (answer_help_or_version(argc, argv, program, print_usage)) {
        *status = 0;
        return true;
    }
    // argc is tested first because argv[1] is a null pointer without arguments. On false, *status
    // is left untouched.
    if (argc < 2 || (!is_check_word(argv[1]) && !is_dump_word(argv[1]))) return false;
    // With "-t a b" argc is 4, and argv[3], the "b", is the argument named in the refusal.
    if (argc > 3) {
        *status = refuse(program, "one configuration directory at most", argv[3]);
        return true;
    }
    std::string dir;
    // Without a directory, dir stays empty and check_prefix is skipped, since the default
    // configuration may be missing.
    if (argc == 3) {
        dir = prefix_of(argv[2]);
        *status = check_prefix(program, dir);
        if (*status != 0) return true;
    }
    *status = server_check_configuration(dir, build, program, is_dump_word(argv[1]));
    return true;
}

int server_config_prefix(int argc, char** argv, const char* program, std::string* dir) {
    dir->clear();
    if (argc < 2) return 0;
    if (argc > 2) return refuse(program, "one configuration directory at most", argv[2]);
    // Reached only with exactly one argument. A directory whose name begins with a dash has to be
    // written with a path in front, such as ./-x/.
    if (argv[1][0] == '-') return refuse(program, "unknown option", argv[1]);
    *dir = prefix_of(argv[1]);
    return check_prefix(program, *dir);
}

}  // namespace brix
