#include "core/reader.h"
#include "core/server.h"
#include "plix/server.h"
#ifdef BRIX_WITH_RELAY
#include "relay/sorvane.h"
#endif

namespace brix {

void install_service_hooks() {
    g_server_hooks.identify_slots = identify_all_slots;
    g_server_hooks.run_plix = plix_server_run;
#ifdef BRIX_WITH_RELAY
    g_server_hooks.start_sorvane = sorvane_server_start;
    g_server_hooks.stop_sorvane = sorvane_server_stop;
#endif
}

}  // namespace brix
