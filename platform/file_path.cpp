#include "platform/file_path.h"

#include <unistd.h>

#include <climits>

namespace brix {

std::string absolute_path(const std::string& name) {
    if (name.empty() || name[0] == '/') return name;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return name;
    std::string out = cwd;
    if (out.back() != '/') out += '/';
    // "./server.pem" names the file as "server.pem" does.
    size_t from = 0;
    while (name.compare(from, 2, "./") == 0) from += 2;
    return out + name.substr(from);
}

}  // namespace brix
