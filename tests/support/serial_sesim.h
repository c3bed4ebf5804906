// sesim serving its card on a pseudo-terminal: the serial device behind the tests'
// serial readers.
#pragma once
#include <memory>
#include <string>

#include "tests/support/process.h"

namespace brix::test {

// Starts `program` (the sesim built with the tests) with the configuration file
// `config` on the device `device` (a path; sesim makes the pseudo-terminal's link
// there). Null, with sesim's output in *err, when the device is not there within ten
// seconds.
std::unique_ptr<brix::test::Process> start_serial_sesim(const std::string& program, const std::string& config,
                                                        const std::string& device, std::string* err);

}  // namespace brix::test
