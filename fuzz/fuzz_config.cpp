// config.txt is read with every line length and byte, its list keys (grid slots and
// histories, I2C addresses and pins) with every count of values.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/settings.h"

namespace {

// Memory-backed when the system has it: the file is written millions of times. Never
// destroyed, so that the removal at exit still has the name.
const std::string& config_path() {
    static const std::string* path = [] {
        auto* p = new std::string(std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                  "/brix-fuzz-config-" + std::to_string(getpid()) + ".txt");
        std::atexit([] { std::remove(config_path().c_str()); });
        return p;
    }();
    return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = config_path();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    brix::Settings s = brix::settings_for_build(brix::kConsoleBuild);
    brix::read_config_file(s, path);
    if (s.grid_max_slots > brix::kMaxGridSlots || s.password.size() > 127) __builtin_trap();
    // The list keys fill fixed tables: every entry stays within what its readers index.
    for (const auto& g : s.grid)
        if (g.atr_len < 0 || g.atr_len > brix::kGridAtrRoom) __builtin_trap();
    for (int32_t a : s.i2c_address)
        if (a < 0 || a > 255) __builtin_trap();
    for (int32_t k : s.i2c_device_of_address)
        if (k < -1 || k >= brix::kMaxI2cDevices) __builtin_trap();
    if (s.i2c_e_pin_count < 0 || s.i2c_e_pin_count > brix::kMaxI2cPins) __builtin_trap();
    return 0;
}
