#include "common/port_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The one place that says where port COMn is: the serial readers, vrell's module on a
// COM port and the serial probe all look there.
TEST(PortPath, ComPortsLiveInThePortFolder) {
    const struct {
        const char* dir;  // nullptr: the variable unset
        const char* folder;
        const char* com3;
    } cases[] = {
        {nullptr, "/dev", "/dev/COM3"},
        {"", "/dev", "/dev/COM3"},
        {"/tmp/ports", "/tmp/ports", "/tmp/ports/COM3"},
        {"/tmp/ports/", "/tmp/ports/", "/tmp/ports/COM3"},
    };
    const char* saved = std::getenv("BRIX_PORT_DIR");
    const std::string kept = saved ? saved : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir ? c.dir : "(unset)");
        if (c.dir)
            ::setenv("BRIX_PORT_DIR", c.dir, 1);
        else
            ::unsetenv("BRIX_PORT_DIR");
        EXPECT_EQ(brix::port_device_dir(), c.folder);
        EXPECT_EQ(brix::com_port_path(3), c.com3);
    }
    if (saved)
        ::setenv("BRIX_PORT_DIR", kept.c_str(), 1);
    else
        ::unsetenv("BRIX_PORT_DIR");
}

}  // namespace
