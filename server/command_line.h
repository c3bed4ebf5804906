// The command line of the server programs:
//   PROGRAM [CONFIG-DIR]
//   PROGRAM -t [CONFIG-DIR]        (also --check-config)
//   PROGRAM --help | --version
// --help, --version and -t start nothing and win over the meaning of a configuration
// directory of that name.
#pragma once
#include <string>

namespace brix {

struct BuildProfile;

// Answers --help and --version (wherever they stand) and -t / --check-config (as the
// first argument): true with the exit status in *status.
bool server_answer_without_starting(int argc, char** argv, const char* program, const BuildProfile& build, int* status);

// The configuration prefix of a start: *dir ("" for the default "./config/") and 0, or
// the exit status when the start must stop (the reason is printed on stderr). A
// directory named without its trailing slash gets one; a named prefix whose config.txt
// cannot be read stops the start.
int server_config_prefix(int argc, char** argv, const char* program, std::string* dir);

}  // namespace brix
