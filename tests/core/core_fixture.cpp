#include "tests/core/core_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/start_steps.h"

namespace brix::test {

std::unique_ptr<brix::ServerState> load_core(const TempDir& dir, const std::map<std::string, std::string>& files,
                                             const brix::BuildProfile& build) {
    for (const auto& [name, content] : files) dir.write(name, content);
    auto state = std::make_unique<brix::ServerState>(build);
    testing::internal::CaptureStdout();
    brix::read_config(*state, dir.path().c_str());
    testing::internal::GetCapturedStdout();
    return state;
}

std::unique_ptr<brix::ServerState> load_and_enumerate(const TempDir& dir,
                                                      const std::map<std::string, std::string>& files,
                                                      const brix::BuildProfile& build) {
    auto state = load_core(dir, files, build);
    testing::internal::CaptureStdout();
    brix::start_enumerate_readers(*state);
    testing::internal::GetCapturedStdout();
    return state;
}

}  // namespace brix::test
