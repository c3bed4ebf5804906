// A configuration directory made for one test, and the core started on it.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/settings.h"
#include "tests/core/fake_pcsc.h"
#include "tests/support/files.h"

namespace brix::test {

// Resets every table of the core, writes the files and reads the configuration of a
// build; enumerate additionally lists the readers. Output of the start is dropped.
void load_core(const TempDir& dir, const std::map<std::string, std::string>& files,
               const brix::BuildProfile& build = brix::kPlatformBuild);
void load_and_enumerate(const TempDir& dir, const std::map<std::string, std::string>& files,
                        const brix::BuildProfile& build = brix::kPlatformBuild);

}  // namespace brix::test
