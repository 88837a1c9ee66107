#pragma once
// The tests' way to show the help after an open (port_help.cpp) and the port
// listing (port_list.cpp) a device tree of their own.

namespace platform::posix {

// For tests only: /dev/serial and /sys are read under root instead of under
// /. An empty root (the default) is the running system.
void set_system_root(const char* root);
const char* system_root();

}  // namespace platform::posix
