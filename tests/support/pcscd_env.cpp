#include "tests/support/pcscd_env.h"

#include <PCSC/winscard.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace brix::test {

// Must agree with FRIENDLYNAME in write_reader_conf; pcscd adds the two numbers at the end, and
// reader_listed compares the whole name.
const char kVirtualReader[] = "Virtual PCD 00 00";

namespace {

using Clock = std::chrono::steady_clock;

// vpcd's packaged port (35963) lies in the kernel's ephemeral range, so a test running
// beside this rig can hold it (a client socket, a server on a port the kernel picked)
// and pcscd's driver then fails with "Address already in use". The rig gives pcscd its
// own reader configuration with a port below that range, which no kernel-picked port
// can take.
constexpr int kVpcdPort = 29563;

std::vector<std::string> pcscd_command(const std::string& dir) {
    // A bare name is left to execvp's PATH search, which often lacks /usr/sbin for ordinary users.
    // With --foreground pcscd stays the direct child, so the pid from spawn remains the one to
    // signal and reap.
    const char* pcscd = ::access("/usr/sbin/pcscd", X_OK) == 0 ? "/usr/sbin/pcscd" : "pcscd";
    return {pcscd, "--foreground", "--config", dir + "/reader.conf.d"};
}

bool write_reader_conf(const std::string& dir, std::string* err) {
    std::string conf_dir = dir + "/reader.conf.d";
    if (::mkdir(conf_dir.c_str(), 0755) != 0) {
        *err = "mkdir " + conf_dir + ": " + std::strerror(errno);
        return false;
    }
    char port[16];
    // The reader configuration takes the port in hexadecimal, 29563 as 0x737B, while start_sesim
    // passes it in decimal. Both come from kVpcdPort and have to stay equal for the two processes
    // to meet.
    std::snprintf(port, sizeof port, "0x%04X", kVpcdPort);
    std::ofstream conf(conf_dir + "/vpcd");
    conf << "FRIENDLYNAME \"Virtual PCD\"\n"
         << "DEVICENAME   /dev/null:" << port << "\n"
         << "LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
         << "CHANNELID    " << port << "\n";
    // A failed open also leaves the stream in a failed state, so this one check covers opening and
    // writing.
    if (!conf.flush()) {
        *err = "cannot write " + conf_dir + "/vpcd";
        return false;
    }
    return true;
}

// Finds a live pcscd that this rig did not start; 0 when there is none.
pid_t running_pcscd() {
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps the numeric entries, which are processes: for "self" strtol stops at the first
        // letter and *end is not zero.
        if (*end || pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ...": a zombie is not running.
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
        if (line.compare(open + 1, close - open - 1, "pcscd") == 0 && line[close + 2] != 'Z') {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Runs `argv` with standard output and error appended to `log`. The child dies with
// the test process, so a crashed test leaves no pcscd behind to block the next one.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    // The parent leaves here with the child's pid, or -1 when fork failed; everything below runs
    // in the child and ends in execvp or _exit.
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, and then no signal would ever come; a
    // changed parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // A pcscd started in the middle of a test must not keep the test's connections
    // open after the test closes them.
    ::close_range(3, ~0U, 0);
    // A blocked signal mask survives fork and exec. Clearing it lets the SIGTERM from end_process
    // and from the parent's death reach the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Standard error already points to the log if that could be opened, so this message turns up
    // in logs().
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
}

// SIGTERM, then SIGKILL when the process has not ended within `grace_ms`.
void end_process(pid_t* pid, int grace_ms) {
    // Needed before kill, where 0 addresses the whole process group and -1 every process that may
    // be signalled.
    if (*pid <= 0) return;
    ::kill(*pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
    int status;
    // waitpid returns 0 while the child still runs; another result means it has been reaped or
    // cannot be waited for, and ends the loop.
    while (::waitpid(*pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(*pid, SIGKILL);
            ::waitpid(*pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *pid = -1;
}

bool exited(pid_t pid) {
    int status;
    // A true result has also reaped the child, so the pid may be reused: callers set their copy to
    // -1 so that stop() does not signal a stranger.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

std::string tail_of(const std::string& path, size_t keep) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    // A missing file gives an empty text, so logs() also works before a child has written
    // anything.
    std::string text = s.str();
    return text.size() > keep ? "..." + text.substr(text.size() - keep) : text;
}

bool reader_listed(SCARDCONTEXT ctx, const char* reader) {
    // The first call asks for the size, the second fills the buffer. If the list outgrows it in
    // between, the second call fails and wait_for_card simply tries again.
    DWORD len = 0;
    if (SCardListReaders(ctx, nullptr, nullptr, &len) != SCARD_S_SUCCESS || len == 0) return false;
    std::vector<char> names(len);
    if (SCardListReaders(ctx, nullptr, names.data(), &len) != SCARD_S_SUCCESS) return false;
    // The names lie one after another, each ended by a zero byte, with an empty name closing the
    // list.
    for (const char* p = names.data(); *p; p += std::strlen(p) + 1) {
        if (std::strcmp(p, reader) == 0) return true;
    }
    return false;
}

}  // namespace

std::string sesim_program() {
    const char* env = std::getenv("BRIX_SESIM");
    return env && *env ? env : SESIM;
}

bool wait_for_card(const char* reader, bool present, int timeout_ms, std::string* err) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    SCARDCONTEXT ctx = 0;
    bool have_ctx = false;
    // Holds the latest reason for not being done, so a timeout reports the stage that was reached.
    std::string last = "pcscd does not answer";
    while (Clock::now() < deadline) {
        if (!have_ctx) {
            have_ctx = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS;
        }
        if (have_ctx) {
            if (!reader_listed(ctx, reader)) {
                last = std::string("no reader \"") + reader + "\"";
            } else {
                SCARD_READERSTATE st{};
                st.szReader = reader;
                // UNAWARE makes the call report the current state at once instead of waiting for a
                // change.
                st.dwCurrentState = SCARD_STATE_UNAWARE;
                LONG rv = SCardGetStatusChange(ctx, 200, &st, 1);
                if (rv == SCARD_S_SUCCESS) {
                    bool has_card = (st.dwEventState & SCARD_STATE_PRESENT) != 0;
                    if (has_card == present) {
                        SCardReleaseContext(ctx);
                        return true;
                    }
                    last = std::string("the reader shows ") + (has_card ? "a card" : "no card");
                } else {
                    last = std::string("SCardGetStatusChange: ") + pcsc_stringify_error(rv);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (have_ctx) SCardReleaseContext(ctx);
    *err = "after " + std::to_string(timeout_ms) + " ms: " + last;
    return false;
}

bool PcscdRig::start(const std::string& sesim_config, std::string* err, int timeout_ms) {
    // Ends this rig's own pcscd first; otherwise the search below would find it and refuse a
    // second start.
    stop();
    if (pid_t other = running_pcscd()) {
        *err =
            "pcscd is already running (pid " + std::to_string(other) + "); these tests start their own: stop it first";
        return false;
    }
    // Not a TempDir: the rig says why it could not start in *err instead of
    // throwing, and stop() empties the folder file by file, as it does when the
    // rig is started again.
    char tmpl[] = "/tmp/brix-pcscd-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        *err = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    dir_ = tmpl;
    std::ofstream(dir_ + "/sesim.conf") << sesim_config;
    if (!write_reader_conf(dir_, err)) {
        stop();
        return false;
    }

    pcscd_ = spawn(pcscd_command(dir_), dir_ + "/pcscd.log");
    if (!start_sesim(err)) {
        stop();
        return false;
    }
    std::string why;
    if (!wait_for_card(kVirtualReader, true, timeout_ms, &why)) {
        *err = "sesim did not appear in pcscd: " + why + logs();
        // stop() deletes the logs, so the message that quotes them has to be built before it.
        stop();
        return false;
    }
    // A visible card does not prove that this child is still running, so it is checked separately.
    if (exited(pcscd_)) {
        pcscd_ = -1;
        *err = "pcscd ended at start" + logs();
        stop();
        return false;
    }
    return true;
}

bool PcscdRig::start_sesim(std::string* err) {
    sesim_ =
        spawn({sesim_program(), "--config", dir_ + "/sesim.conf", "--vpcd", "--vpcd-port", std::to_string(kVpcdPort)},
              dir_ + "/sesim.log");
    // Gives an immediate failure, such as a program that cannot be run, time to show; a later exit
    // appears as a timeout in wait_for_card.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (exited(sesim_)) {
        sesim_ = -1;
        *err = "sesim ended at start" + logs();
        return false;
    }
    return true;
}

bool PcscdRig::remove_card(std::string* err, int timeout_ms) {
    end_process(&sesim_, 3000);
    return wait_for_card(kVirtualReader, false, timeout_ms, err);
}

bool PcscdRig::insert_card(std::string* err, int timeout_ms) {
    // A sesim that is already running is kept, and the call then just waits for its card.
    if (sesim_ <= 0 && !start_sesim(err)) return false;
    return wait_for_card(kVirtualReader, true, timeout_ms, err);
}

bool PcscdRig::restart_pcscd(std::string* err, int timeout_ms) {
    if (pcscd_ <= 0) {
        *err = "this rig has no pcscd running";
        return false;
    }
    // Returns after the old pcscd is reaped, so the new one does not compete with it for the port.
    // sesim is left running and has to attach to the new pcscd by itself.
    end_process(&pcscd_, 5000);
    pcscd_ = spawn(pcscd_command(dir_), dir_ + "/pcscd.log");
    std::string why;
    if (!wait_for_card(kVirtualReader, true, timeout_ms, &why)) {
        *err = "after the restart: " + why + logs();
        return false;
    }
    return true;
}

std::string PcscdRig::logs() const {
    return "\n--- pcscd output ---\n" + tail_of(dir_ + "/pcscd.log", 2000) + "\n--- sesim output ---\n" +
           tail_of(dir_ + "/sesim.log", 2000);
}

void PcscdRig::stop() {
    end_process(&sesim_, 3000);
    end_process(&pcscd_, 5000);
    if (!dir_.empty()) {
        // rmdir removes only empty directories, so a file newly added to the rig must be listed
        // here too, and the inner directory goes first.
        for (const char* f : {"/sesim.conf", "/sesim.log", "/pcscd.log", "/reader.conf.d/vpcd"})
            ::unlink((dir_ + f).c_str());
        ::rmdir((dir_ + "/reader.conf.d").c_str());
        ::rmdir(dir_.c_str());
        dir_.clear();
    }
}

// gtest turns a failed environment into skipped tests, which ctest counts as
// passing; a rig that cannot start must fail the run instead.
void PcscdEnvironment::SetUp() {
    std::string err;
    // start() undoes its own partial work on failure, so the exit below needs no cleanup.
    if (rig_.start(config_, &err)) return;
    std::fprintf(stderr, "pcscd test rig: %s\n", err.c_str());
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace brix::test
