// brixd: the console server for a host with real readers, over pcsc-lite.
#include "core/server.h"
#include "core/settings.h"

int main(int argc, char** argv) {
    brix::ServerProgram program{&brix::kPlatformBuild, nullptr};
    brix::install_service_hooks();
    return brix::server_main(argc, argv, program);
}
