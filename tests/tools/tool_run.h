// Runs a tool as its own process and hands back what it printed and its exit code;
// plus a scratch folder that each test gets to itself.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tools_test {

struct ToolResult {
    int exit_code = -1;  // -1 when the tool did not exit normally
    std::string out;
    std::string err;
};

// Standard input is an empty pipe, or a file that holds input when it is not empty.
// env entries ("NAME=value") are added to the test's own environment, replacing any
// of the same name. A file_size_limit of 0 or more becomes the tool's RLIMIT_FSIZE,
// with SIGXFSZ ignored so that a write beyond it fails instead of killing the tool.
ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                    long file_size_limit = -1, const std::string& input = "");

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

inline std::string bytes_str(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace tools_test
