#pragma once
#include <string>

namespace brix {

// The escape sequence that sets the terminal window title to title, or nothing when
// standard output is not a terminal (a title escape written into a log file or pipe
// would only be noise).
std::string terminal_title_sequence(const char* title);

}  // namespace brix
