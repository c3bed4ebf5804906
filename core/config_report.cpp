/*
 * Formats each configuration problem with its file and line, then hands it to the calling thread's
 * innermost ConfigProblems or, without one, prints it on channel 0.
 */
#include "core/config_report.h"

#include <cstdarg>
#include <cstdio>

#include "core/console.h"

namespace brix {

namespace {

thread_local ConfigProblems* t_collector = nullptr;

// A line of 0 or less means the file as a whole. Overlong text is cut to the buffers, not refused.
void report(bool error, const std::string& file, int line, const char* format, va_list ap) {
    char text[600];
    std::vsnprintf(text, sizeof text, format, ap);
    char where[400];
    if (line > 0)
        std::snprintf(where, sizeof where, "%s line %d", file.c_str(), line);
    else
        std::snprintf(where, sizeof where, "%s", file.c_str());
    if (t_collector) {
        t_collector->add(error, std::string(where) + ": " + text);
        return;
    }
    console_print_priority(error ? kPriorityError : kPriorityWarning, 0, "** %s: %s\n", where, text);
}

}  // namespace

void config_error(const std::string& file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    report(true, file, line, format, ap);
    va_end(ap);
}

void config_warning(const std::string& file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    report(false, file, line, format, ap);
    va_end(ap);
}

ConfigProblems::ConfigProblems() : outer_(t_collector) {
    t_collector = this;
}

// Restores the enclosing collector, so collectors must end in reverse order of creation, on the
// thread that made them.
ConfigProblems::~ConfigProblems() {
    t_collector = outer_;
}

void ConfigProblems::add(bool error, std::string line) {
    // A file can hold any number of bad lines: the list stays readable.
    constexpr size_t kMaxKept = 1000;
    // Counted before the limit applies: 1200 errors give errors() 1200 but 1000 kept lines.
    ++(error ? errors_ : warnings_);
    if (lines_.size() < kMaxKept) lines_.push_back(std::move(line));
}

}  // namespace brix
