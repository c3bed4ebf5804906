// brixctl: asks a running brixd, over its control socket, for its sessions or to act
// on them. One request per call; the answer is printed as the server gives it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cli.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace {

constexpr const char* kDefaultSocket = "/run/brix/control";
// The limit in milliseconds for the whole answer, counted once from when the request has been
// sent, not anew for each piece received.
constexpr int kAnswerWaitMs = 30000;
// The longest answer taken: the session list of a full server is far less.
constexpr size_t kAnswerMax = 8 << 20;

void usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: brixctl [-s SOCKET] [--json] COMMAND [ARGUMENT]\n"
                 "\n"
                 "Asks a running brixd over its control socket (control_socket in config.txt;\n"
                 "default %s):\n"
                 "\n"
                 "  sessions           the open sessions: sid, service, user, client, slots, age\n"
                 "  end SID            ends a session; its slots are powered off\n"
                 "  power-off SEID     powers a slot off (its session, if any, loses it)\n"
                 "  reload             reads the users, policies, CAs, CRL and certificate again\n"
                 "  drain              accepts no new connection; open sessions run on\n"
                 "\n"
                 "  -s, --socket PATH  the control socket\n"
                 "  --json             the answer as JSON\n"
                 "  --help, --version\n"
                 "\n"
                 "Exit status: 0 done, 1 refused or failed, 2 a command line not understood.\n",
                 kDefaultSocket);
}

}  // namespace

// Joins the arguments that are not options into one request line, sends it and reads until the
// server closes. The first line of the answer decides the exit status; what follows it is the
// body, written to stdout when that line is OK.
int main(int argc, char** argv) {
    if (brix::answer_help_or_version(argc, argv, "brixctl", usage)) return 0;
    std::string socket_path = kDefaultSocket;
    bool json = false;
    std::string request;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A -s that is the last argument has no value to take, so it falls through to the branch
        // for unknown options and the call exits with 2.
        if ((a == "-s" || a == "--socket") && i + 1 < argc) {
            socket_path = argv[++i];
        } else if (a == "--json") {
            json = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "brixctl: unknown option %s\nbrixctl: --help shows the command line\n", a.c_str());
            return 2;
        } else {
            // Single spaces join the words: the two arguments end and 7 make "end 7", the same as
            // one quoted argument would.
            request += (request.empty() ? "" : " ") + a;
        }
    }
    // The request travels as one line, so a line feed inside an argument would split it into two.
    if (request.empty() || request.size() > 200 || request.find('\n') != std::string::npos) {
        std::fprintf(stderr, "brixctl: one command expected\nbrixctl: --help shows the command line\n");
        return 2;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The comparison is >= because one byte of sun_path must stay free for the terminating zero.
    if (socket_path.size() >= sizeof a.sun_path) {
        std::fprintf(stderr, "brixctl: socket path too long: %s\n", socket_path.c_str());
        return 2;
    }
    // copy() writes no terminating zero; the struct was zeroed above, which supplies it.
    socket_path.copy(a.sun_path, sizeof a.sun_path - 1);
    brix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "brixctl: cannot reach %s: %s\n", socket_path.c_str(), std::strerror(errno));
        return 1;
    }
    // With --json, the request end 7 goes out as "json end 7" and a line feed.
    const std::string line = (json ? "json " : "") + request + "\n";
    if (!brix::send_all(fd.get(), line.data(), line.size())) {
        std::fprintf(stderr, "brixctl: cannot send to %s: %s\n", socket_path.c_str(), std::strerror(errno));
        return 1;
    }
    std::string answer;
    char buf[4096];
    const int64_t deadline = brix::monotonic_ms() + kAnswerWaitMs;
    for (;;) {
        // Worked out again on each pass, so an answer that trickles in cannot stretch the wait
        // beyond 30 s in total.
        const int64_t left = deadline - brix::monotonic_ms();
        if (left <= 0 || brix::wait_readable(fd.get(), static_cast<int>(left)) != 1) {
            std::fprintf(stderr, "brixctl: no answer from %s within %d s\n", socket_path.c_str(), kAnswerWaitMs / 1000);
            return 1;
        }
        const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // The answer runs until the server closes the connection; no length or end mark is looked
        // for.
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
        // Tested after the append, so the string can pass the limit by at most one buffer before
        // the call gives up.
        if (answer.size() > kAnswerMax) {
            std::fprintf(stderr, "brixctl: the answer is longer than %zu bytes\n", kAnswerMax);
            return 1;
        }
    }
    const size_t nl = answer.find('\n');
    // Without a line feed nl is npos: the whole answer is then the status and the body stays
    // empty.
    const std::string status = answer.substr(0, nl);
    const std::string body = nl == std::string::npos ? "" : answer.substr(nl + 1);
    if (status == "OK") {
        std::fwrite(body.data(), 1, body.size(), stdout);
        return 0;
    }
    // "ERROR no such session" is shown as "brixctl: no such session"; a status without that prefix
    // is shown whole.
    std::fprintf(stderr, "brixctl: %s\n", status.compare(0, 6, "ERROR ") == 0 ? status.c_str() + 6 : status.c_str());
    return 1;
}
