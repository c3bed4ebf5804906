// A real program started by a test, with its standard output (and error) read back.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace brix_test {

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

}  // namespace brix_test
