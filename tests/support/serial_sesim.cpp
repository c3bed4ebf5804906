#include "tests/support/serial_sesim.h"

namespace brix::test {

std::unique_ptr<brix::test::Process> start_serial_sesim(const std::string& program, const std::string& config,
                                                        const std::string& device, std::string* err) {
    auto sesim = std::make_unique<brix::test::Process>(
        std::vector<std::string>{program, "--config", config, "--serial", device});
    if (sesim->wait_for("sesim: serial device at", 10000)) return sesim;
    *err = sesim->output();
    return nullptr;
}

}  // namespace brix::test
