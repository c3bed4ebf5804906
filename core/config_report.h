// Problems found in the configuration files, each named by its file and line. At
// start-up they are printed on channel 0 as they are found, and the start goes on as
// designed; a configuration check and a reload collect them instead, to list them or
// to refuse tables that were not read as written.
#pragma once
#include <string>
#include <vector>

namespace brix {

// A file could not be read as written: it could not be opened, its reading stopped at
// a line, or rows were refused.
void config_error(const std::string& file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The file was read, but a line is probably not what was meant (an unknown key, a name
// that nothing knows): it changes nothing or less than it seems to.
void config_warning(const std::string& file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

// While one lives, the problems that its thread reports are kept in it instead of
// printed. They nest: the inner one collects.
class ConfigProblems {
public:
    ConfigProblems();
    ~ConfigProblems();
    ConfigProblems(const ConfigProblems&) = delete;
    ConfigProblems& operator=(const ConfigProblems&) = delete;

    // "<file> line <n>: <text>" (or "<file>: <text>" for the file as a whole), in the
    // order found.
    const std::vector<std::string>& lines() const { return lines_; }
    int errors() const { return errors_; }
    int warnings() const { return warnings_; }

    void add(bool error, std::string line);

private:
    ConfigProblems* outer_;
    std::vector<std::string> lines_;
    int errors_ = 0;
    int warnings_ = 0;
};

}  // namespace brix
