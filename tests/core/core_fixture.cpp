#include "tests/core/core_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/slots.h"

namespace brix::test {

void load_core(const TempDir& dir, const std::map<std::string, std::string>& files, const brix::BuildProfile& build) {
    for (const auto& [name, content] : files) dir.write(name, content);
    brix::settings_reset(build);
    brix::g_slots.reset();
    testing::internal::CaptureStdout();
    brix::read_config(dir.path().c_str());
    testing::internal::GetCapturedStdout();
}

void load_and_enumerate(const TempDir& dir, const std::map<std::string, std::string>& files,
                        const brix::BuildProfile& build) {
    load_core(dir, files, build);
    testing::internal::CaptureStdout();
    brix::reader_enumerate();
    brix::slots_assign_channels();
    testing::internal::GetCapturedStdout();
}

}  // namespace brix::test
