// File names of the configuration as the process opens them.
#pragma once
#include <string>

namespace brix {

// name itself when it is empty or absolute; otherwise name under the working
// directory, which the server never changes. Unchanged when the working directory
// cannot be told.
std::string absolute_path(const std::string& name);

}  // namespace brix
