#pragma once
// The tests' way to show the help after an open (port_help.cpp) a device
// tree of their own.

namespace platform::posix {

// For tests only: the help reads /dev/serial and /sys under root instead of
// under /. An empty root (the default) is the running system.
void set_system_root(const char* root);

}  // namespace platform::posix
