#include "core/reader.h"
#include "core/server.h"

namespace brix {

// The services fill their hooks here as they are built.
void install_service_hooks() { g_server_hooks.identify_slots = identify_all_slots; }

}  // namespace brix
