/*
 * Looks for the first of two standard words and, on a match, prints the answer and flushes
 * standard output before returning true. The overload that takes a text parks it in a file-level
 * pointer, because the printing callback receives only a stream, then goes through the callback
 * version.
 */
#include "common/cli.h"

#include <cstring>

#ifndef BRIX_VERSION
#error "BRIX_VERSION comes from the project() line of the top CMakeLists.txt"
#endif

namespace brix {

namespace {

// 'h' for --help, 'v' for --version, 0 for neither; the first of them counts.
char standard_word(int argc, char** argv) {
    for (int i = 1; i < argc && argv[i]; ++i) {
        // What follows "--" is not examined, so "-- --help" prints nothing and gives false.
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--help") == 0) return 'h';
        if (std::strcmp(argv[i], "--version") == 0) return 'v';
    }
    return 0;
}

const char* g_usage_text = nullptr;

void print_usage_text(std::FILE* out) {
    std::fputs(g_usage_text, out);
}

}  // namespace

bool answer_help_or_version(int argc, char** argv, const char* program, void (*print_usage)(std::FILE*)) {
    switch (standard_word(argc, argv)) {
        case 'h':
            print_usage(stdout);
            break;
        case 'v':
            std::printf("%s %s\n", program, BRIX_VERSION);
            break;
        default:
            return false;
    }
    std::fflush(stdout);
    return true;
}

bool answer_help_or_version(int argc, char** argv, const char* program, const char* usage) {
    g_usage_text = usage;
    return answer_help_or_version(argc, argv, program, print_usage_text);
}

}  // namespace brix
