#pragma once

namespace brix {

// Sets the terminal window title, only when standard output is a terminal (a title
// escape written into a log file or pipe would only be noise).
void set_terminal_title(const char* title);

}  // namespace brix
