#include "common/port_path.h"

#include <cstdlib>

namespace brix {

std::string port_device_dir() {
    const char* dir = std::getenv("BRIX_PORT_DIR");
    return dir && dir[0] ? dir : "/dev";
}

std::string com_port_path(int n) {
    std::string path = port_device_dir();
    if (path.back() != '/') path += '/';
    return path + "COM" + std::to_string(n);
}

}  // namespace brix
