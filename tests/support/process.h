// Real programs started by a test: one whose output the test reads as it comes
// (Process), one left running in the background (Child), and one run to its end
// (run).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace brix::test {

// Environment entry that keeps a pcsc-lite program away from any running pcscd, so that
// tests that do not need one never touch the card of a test that does.
constexpr const char* kNoPcscd = "PCSCLITE_CSOCK_NAME=/nonexistent/brix-tests/pcscd.comm";

class Process {
public:
    enum class Io {
        kPipe,      // output (and error) into a pipe; input is the test's own
        kTerminal,  // input, output and error on a pseudo-terminal of 80x24, the
                    // program's controlling terminal; write() types into it
    };

    // Starts argv[0] with the arguments, in the working directory cwd (empty: the
    // test's own), with extra environment entries "NAME=value".
    Process(const std::vector<std::string>& argv, const std::string& cwd = "", const std::vector<std::string>& env = {},
            Io io = Io::kPipe);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads output until it contains text or ms pass. True when found.
    bool wait_for(const std::string& text, int ms);
    const std::string& output() const { return out_; }
    // Types text into the program's terminal (Io::kTerminal); false when it cannot.
    bool write(const std::string& text);
    bool running();
    pid_t pid() const { return pid_; }
    void signal(int sig);
    // Waits for the end (up to ms) and returns the exit status, or -1000 when it did
    // not end (it is killed then).
    int wait_exit(int ms);

private:
    void read_available(int ms);
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
    int status_ = 0;
    bool exited_ = false;
};

// A program in the background, stopped with SIGTERM when the object goes.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv[0] (a path) in the working directory cwd (empty: the test's own)
    // with extra environment entries "NAME=value". Its standard output and error go to
    // the file log; without one its output is dropped and its errors are the test's.
    bool start(const std::vector<std::string>& argv, const std::string& cwd = "", const std::string& log = "",
               const std::vector<std::string>& env = {});
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

struct RunResult {
    int code = -1;  // -1 when the program did not exit normally
    std::string out, err;
    long long ms = 0;  // from the start to the end
};

// Runs a program (argv[0] found on PATH when it has no slash) to its end: its exit
// code and what it printed on standard output and error. Its standard input is a
// file that holds input, or an empty pipe when there is none. env entries
// ("NAME=value") replace the test's own of the same name. A file_size_limit of 0 or
// more becomes the program's RLIMIT_FSIZE, with SIGXFSZ ignored so that a write
// beyond it fails instead of killing the program.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
              const std::vector<std::string>& env = {}, long file_size_limit = -1);

// The standard output of a shell command.
std::string shell(const std::string& command);

}  // namespace brix::test
