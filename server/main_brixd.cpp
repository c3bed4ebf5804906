// brixd: the console server for a host with real readers, over pcsc-lite.
#include "core/server.h"
#include "core/settings.h"
#include "server/startup.h"

int main(int argc, char** argv) {
    brix::ServerProgram program{"brixd", &brix::kPlatformBuild, nullptr, nullptr};
    // Session threads may outlive the shutdown wait: end without running destructors.
    brix::server_exit_now(brix::server_main(argc, argv, program));
}
