// Files and folders of the tests: whole files read and written, and a folder of a
// test's own that goes with everything in it.
#pragma once
#include <string>

namespace brix::test {

// Writes text into a file, created or emptied; false on failure.
bool write_file(const std::string& path, const std::string& text);
// The whole file, "" when it cannot be read.
std::string read_file(const std::string& path);
// True when the name is taken (a link that leads nowhere too).
bool file_exists(const std::string& path);

// A fresh folder, removed with its files when the object goes.
class TempDir {
public:
    // The folder is stem followed by six random characters.
    explicit TempDir(const std::string& stem = "/tmp/brixtest.");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder, and the folder with a trailing slash (a prefix for its files).
    const std::string& dir() const { return dir_; }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + name; }
    bool write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    // Makes name a symbolic link to target, in place of any file of that name.
    bool link(const std::string& name, const std::string& target) const;

private:
    std::string dir_;
    std::string path_;
};

}  // namespace brix::test
