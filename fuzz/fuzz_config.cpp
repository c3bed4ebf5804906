// config.txt and the identifier files are read with every line length and byte.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/brix-fuzz-config-" + std::to_string(getpid()) + ".txt";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    brix::settings_reset(brix::kConsoleBuild);
    brix::read_config_file(path);
    if (brix::g_settings.grid_max_slots > brix::kMaxGridSlots || brix::g_settings.password.size() > 127) __builtin_trap();
    return 0;
}
