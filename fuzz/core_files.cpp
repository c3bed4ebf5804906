/*
 * Prepares a scratch directory, writes input files there and loads a server state from it with
 * stdout muted. The directory is made on first use and removed at exit. stdout_off and stdout_on
 * share one saved descriptor, so they do not nest: the first stdout_on restores the output.
 */
#include "fuzz/core_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/start_steps.h"

namespace brix_fuzz {

namespace {
int g_saved_stdout = -1;

void remove_scratch() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
}
}  // namespace

const std::string& scratch_dir() {
    // Never destroyed: the removal at exit still needs the name.
    static const std::string* dir = [] {
        // Memory-backed when the system has it: a fuzzer writes these files millions of times.
        std::string tmpl =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm/brixfuzz.XXXXXX" : "/tmp/brixfuzz.XXXXXX";
        const char* made = mkdtemp(&tmpl[0]);
        auto* d = new std::string(std::string(made ? made : "/tmp") + "/");
        // Registered only for a directory made here: after the fallback to /tmp/ the removal would
        // delete everything in it.
        if (made) std::atexit(remove_scratch);
        return d;
    }();
    return *dir;
}

void write_files(const std::map<std::string, std::string>& files) {
    // Files missing from the map keep what an earlier call wrote.
    for (const auto& [name, content] : files) {
        FILE* f = std::fopen((scratch_dir() + name).c_str(), "wb");
        if (!f) continue;
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
}

std::unique_ptr<brix::ServerState> load_core(bool enumerate) {
    auto state = std::make_unique<brix::ServerState>(brix::kPlatformBuild);
    quietly([enumerate, &state] {
        brix::read_config(*state, scratch_dir().c_str());
        if (enumerate) brix::start_enumerate_readers(*state);
    });
    return state;
}

void stdout_off() {
    std::fflush(stdout);
    // Saving again would store /dev/null as the output to restore.
    if (g_saved_stdout >= 0) return;
    g_saved_stdout = dup(1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
}

void stdout_on() {
    // Flushed while descriptor 1 still points at /dev/null, so muted text left in the buffer is
    // not printed after the switch.
    std::fflush(stdout);
    if (g_saved_stdout < 0) return;
    dup2(g_saved_stdout, 1);
    close(g_saved_stdout);
    g_saved_stdout = -1;
}

}  // namespace brix_fuzz
