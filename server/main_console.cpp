// brix_console_lib: the console server over the virtual readers of cardconfig.txt.
#include "core/server.h"
#include "core/settings.h"
#include "server/startup.h"
#include "vreader/vreader.h"

namespace {
void start_virtual_readers() {
    initlib();
}
}  // namespace

int main(int argc, char** argv) {
    brix::ServerProgram program{"brix_console_lib", &brix::kConsoleBuild, start_virtual_readers, nullptr};
    // Session threads may outlive the shutdown wait: end without running destructors.
    brix::server_exit_now(brix::server_main(argc, argv, program));
}
