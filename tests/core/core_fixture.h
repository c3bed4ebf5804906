// A configuration directory made for one test, and the core started on it.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/server_state.h"
#include "tests/core/fake_pcsc.h"
#include "tests/support/files.h"

namespace brix::test {

// A fresh server state of a build, with the files written and the configuration read;
// enumerate additionally lists the readers. Output of the start is dropped.
std::unique_ptr<brix::ServerState> load_core(const TempDir& dir, const std::map<std::string, std::string>& files,
                                             const brix::BuildProfile& build = brix::kPlatformBuild);
std::unique_ptr<brix::ServerState> load_and_enumerate(const TempDir& dir,
                                                      const std::map<std::string, std::string>& files,
                                                      const brix::BuildProfile& build = brix::kPlatformBuild);

}  // namespace brix::test
