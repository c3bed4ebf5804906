/*
 * Stores the slot identification and the entry points of both services in g_server_hooks, through
 * which they can be called.
 */
#include "core/reader.h"
#include "core/server.h"
#include "plix/server.h"
#include "relay/sorvane.h"

namespace brix {

void install_service_hooks() {
    g_server_hooks.identify_slots = identify_all_slots;
    g_server_hooks.run_plix = plix_server_run;
    g_server_hooks.start_sorvane = sorvane_server_start;
    g_server_hooks.stop_sorvane = sorvane_server_stop;
}

}  // namespace brix
