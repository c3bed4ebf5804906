/*
 * Brings a running HAProxy's map in line with a list of entries by computing the difference.
 * push_map reads the present content through run_command and parse_show_map, then sends one
 * command for each entry that is missing, different or no longer wanted. Every command goes
 * through run_command, which opens its own non-blocking connection and reads until the peer closes
 * it. The first failure ends the push with its reason in the result.
 */
#include "tools/senmap/runtime_api.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "platform/net.h"
#include "tools/senmap/names.h"

namespace senmap {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so less than a full millisecond counts as 0, which wait_fd takes as time run out.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// True on any event, errors and hang-ups included; the caller's next socket call then finds out
// what happened. The time left is computed anew in each round, so interrupting signals do not
// lengthen the wait.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        int left = ms_left(deadline);
        if (left == 0) return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, left);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Sends one command line and reads the whole answer (HAProxy closes after it). False
// with the reason in *error.
bool run_command(const std::string& socket_path, const std::string& command, int answer_ms, size_t room,
                 std::string* answer, std::string* error) {
    // One deadline covers connecting, sending and receiving together; a slow connect leaves less
    // time for the answer.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(answer_ms);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that just fills sun_path is refused as well, since the copy below includes the
    // terminating zero.
    if (socket_path.size() >= sizeof addr.sun_path) {
        *error = "the socket path is too long";
        return false;
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    brix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        bool pending = errno == EINPROGRESS || errno == EAGAIN;
        // Kept now, because the calls below may change errno before the message is built.
        int err = errno;
        int so_error = 0;
        socklen_t len = sizeof so_error;
        // A socket turns writable when a connect fails, too, so only SO_ERROR tells whether it
        // succeeded. If the wait ends without a socket error, the message reports ETIMEDOUT.
        if (!pending || !wait_fd(fd.get(), POLLOUT, deadline) ||
            getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
            *error = std::string("cannot connect to ") + socket_path + ": " +
                     std::strerror(pending ? (so_error ? so_error : ETIMEDOUT) : err);
            return false;
        }
    }
    std::string line = command + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // May take only part of the line, hence the loop over sent. MSG_NOSIGNAL turns a closed
        // peer into an EPIPE error; without it SIGPIPE could end the process.
        ssize_t n = send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_fd(fd.get(), POLLOUT, deadline)) {
                *error = "HAProxy took no command within " + std::to_string(answer_ms) + " ms";
                return false;
            }
        } else {
            *error = std::string("cannot send to ") + socket_path + ": " + std::strerror(errno);
            return false;
        }
    }
    answer->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        // The peer's close is the only mark of a complete answer; running out of time before it is
        // a failure, even when some text has arrived.
        if (n == 0) return true;
        if (n > 0) {
            // Tested before appending, so *answer never grows beyond room; an answer of exactly
            // room bytes is still accepted.
            if (answer->size() + static_cast<size_t>(n) > room) {
                *error = "HAProxy answered more than " + std::to_string(room) + " bytes";
                return false;
            }
            answer->append(buf, static_cast<size_t>(n));
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!wait_fd(fd.get(), POLLIN, deadline)) {
                *error = "no complete answer from HAProxy within " + std::to_string(answer_ms) + " ms";
                return false;
            }
        } else {
            *error = std::string("cannot read from ") + socket_path + ": " + std::strerror(errno);
            return false;
        }
    }
}

// The entries of a "show map" answer: lines "<id> <key> <value>".
bool parse_show_map(const std::string& answer, std::map<std::string, std::string>* out, std::string* error) {
    size_t i = 0;
    while (i < answer.size()) {
        size_t end = answer.find('\n', i);
        if (end == std::string::npos) end = answer.size();
        std::string line = answer.substr(i, end - i);
        i = end + 1;
        if (line.empty()) continue;
        // In "0x55d0 1234 be_a" the blanks are at a = 6 and b = 11: the key is the 4 characters
        // from 7, the value everything from 12 on, further blanks included.
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (line.compare(0, 2, "0x") != 0 || b == std::string::npos) {
            // Anything else is HAProxy refusing the command ("Unknown map identifier...").
            *error = "HAProxy answered \"" + printable(line) + "\"";
            return false;
        }
        // emplace keeps the first value when a key appears twice.
        out->emplace(line.substr(a + 1, b - a - 1), line.substr(b + 1));
    }
    return true;
}

}  // namespace

// The changes are not one transaction: after a failure the commands already accepted stay in
// force, and added, changed and removed tell how many there were. Since answer_ms applies to each
// command, the whole push can take many times that long.
PushResult push_map(const std::string& socket_path, const std::string& map_name, const MapEntries& entries,
                    int answer_ms) {
    PushResult r;
    std::string answer;
    if (!run_command(socket_path, "show map " + map_name, answer_ms, kShowMapRoom, &answer, &r.error)) return r;
    std::map<std::string, std::string> current;
    if (!parse_show_map(answer, &current, &r.error)) return r;

    // Keys and backends were checked by the caller; keys read back from HAProxy are
    // checked here before they go into a command.
    auto apply = [&](const std::string& command, int* counter) {
        std::string reply;
        if (!run_command(socket_path, command, answer_ms, 4096, &reply, &r.error)) return false;
        // A command that worked is answered with nothing but blanks and line ends; visible text is
        // treated as a refusal.
        if (reply.find_first_not_of(" \r\n") != std::string::npos) {
            r.error = "\"" + command + "\" answered \"" + printable(reply) + "\"";
            return false;
        }
        ++*counter;
        return true;
    };
    // Collects the keys that the removal loop must leave alone, including those whose value was
    // already right and needed no command.
    std::map<std::string, bool> wanted;
    for (const auto& e : entries) {
        wanted[e.first] = true;
        auto it = current.find(e.first);
        if (it == current.end()) {
            if (!apply("add map " + map_name + " " + e.first + " " + e.second, &r.added)) return r;
        } else if (it->second != e.second) {
            if (!apply("set map " + map_name + " " + e.first + " " + e.second, &r.changed)) return r;
        }
    }
    for (const auto& c : current) {
        if (wanted.count(c.first)) continue;
        // Such a key is only reported: the push goes on and can still end with ok set, so a caller
        // who needs an exact match has to look at skipped.
        if (!is_map_key(c.first)) {
            r.skipped.push_back(c.first);
            continue;
        }
        if (!apply("del map " + map_name + " " + c.first, &r.removed)) return r;
    }
    r.ok = true;
    return r;
}

}  // namespace senmap
