// The configuration check (-t): everything a start reads before it touches a reader or
// a socket, with every problem listed.
#pragma once
#include <string>

namespace brix {

struct BuildProfile;

// Reads config.txt, the identifier and policy files of dir ("" for "./config/") and,
// when the PLIX service is on, its certificates; prints every problem with its file
// and line on stderr and a verdict. Returns 0 when nothing is wrong, else 1.
int server_check_configuration(const std::string& dir, const BuildProfile& build, const char* program,
                               bool dump = false);

}  // namespace brix
