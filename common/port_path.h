// Where the COM ports are: a port named COMn is the device $BRIX_PORT_DIR/COMn, and
// /dev/COMn when the variable is unset or empty. Tests and hosts without /dev links
// point the variable at a folder of their own links.
#pragma once
#include <string>

namespace brix {

// The folder of the COMn devices, as the variable gives it (no slash added or taken).
std::string port_device_dir();

// The device of port COMn.
std::string com_port_path(int n);

}  // namespace brix
