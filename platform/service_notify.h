// Tells the service manager (systemd, through $NOTIFY_SOCKET) how the server is doing:
// READY=1, RELOADING=1, STOPPING=1. Without a service manager it does nothing.
#pragma once

namespace brix {

void service_notify(const char* state);

}  // namespace brix
