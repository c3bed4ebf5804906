// The devices that serialprobe looks at, with the three properties it reads: the
// Linux counterpart of WMI's Win32_PnPEntity objects, built from udev's tty devices.
#pragma once
#include <string>
#include <vector>

#include "tools/serialprobe/port_links.h"

namespace serialprobe {

struct PnpEntity {
    bool has_name = false;
    std::string name;  // model name, then " (COMn)" when a port link names the device
    bool has_manufacturer = false;
    std::string manufacturer;
    std::string pnp_device_id;  // USB\VID_xxxx&PID_yyyy[\serial], or the device path
};

// Every tty device, in udev's order. False when udev cannot be asked; out is then
// left empty.
bool enumerate_pnp_entities(const PortLinks& links, std::vector<PnpEntity>* out);

}  // namespace serialprobe
