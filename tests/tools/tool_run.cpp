/*
 * Runs a program as a child process and collects its output and exit code, and supplies the
 * scratch folders and file helpers the tests build on. run_tool captures both output streams in
 * unlinked temporary files, so it can wait for the child first and read afterwards; with pipes, a
 * child that printed a lot would block. The argument and environment arrays are completed before
 * fork, leaving the child only system calls to make before execve. A ScratchDir deletes its folder
 * when it goes out of scope, so results must be read before then.
 */
#include "tests/tools/tool_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tools_test {

namespace {

// The child shares this descriptor's file offset, which its writes left at the end, hence the seek
// back to the start.
std::string slurp_fd(int fd) {
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t k;
    while ((k = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(k));
    return s;
}

// The name is removed at once; the file lives on until its last descriptor is closed, so nothing
// is left in /tmp.
int temp_fd() {
    char name[] = "/tmp/tools_test_out_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    return fd;
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env, long file_size_limit,
                    const std::string& input) {
    int out_fd = temp_fd();
    int err_fd = temp_fd();
    int in_pipe[2];
    if (input.empty()) {
        if (pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    } else {
        in_pipe[0] = temp_fd();
        if (write(in_pipe[0], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            throw std::runtime_error("cannot write the input");
        lseek(in_pipe[0], 0, SEEK_SET);
        // A second descriptor lets the file case go through the same two close calls as the pipe
        // case.
        in_pipe[1] = dup(in_pipe[0]);
    }

    // Entries of env replace the test's own entries of the same name.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // The '=' stays in the name, so an entry for PATH does not replace one for PATH_X.
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& mine : env) replaced = replaced || mine.compare(0, name.size(), name) == 0;
        if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    // These pointers lead into env_text, which must not change from here on.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Were the child to keep the write end, it would never see end of file on its own empty
        // standard input.
        close(in_pipe[1]);
        if (file_size_limit >= 0) {
            // An ignored signal stays ignored across execve. The limit also covers the captured
            // output, because both streams are regular files.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
        }
        // execve does not search PATH, so argv[0] must be a path. It returns only on failure,
        // which the caller then sees as exit code 127.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(in_pipe[0]);
    // Must come before waitpid: while the parent holds the write end, a tool that reads standard
    // input would wait forever.
    close(in_pipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    ToolResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp_fd(out_fd);
    r.err = slurp_fd(err_fd);
    close(out_fd);
    close(err_fd);
    return r;
}

ScratchDir::ScratchDir() {
    char name[] = "/tmp/tools_test_XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    dir_ = name;
}

ScratchDir::~ScratchDir() {
    // With an error_code, remove_all reports failures there instead of throwing file system errors
    // out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened yields an empty string, the same as an empty file.
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat, so a link whose target is gone still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace tools_test
