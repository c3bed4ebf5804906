#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

namespace brix {

void service_notify(const char* state) {
    // The environment stays set: a reload and the stop notify again.
    sd_notify(0, state);
}

}  // namespace brix
