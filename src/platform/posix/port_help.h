#pragma once
// What the serial port and the help after an open share on POSIX systems, and
// the tests' way to show that help a device tree of their own.

#include <sys/types.h>

namespace platform::posix {

// Another process that has the character device open: its pid in holder.
// Only processes whose open files this user may read are seen.
bool find_holder(dev_t device, long& holder);

// For tests only: the help reads /dev/serial and /sys under root instead of
// under /. An empty root (the default) is the running system.
void set_system_root(const char* root);

}  // namespace platform::posix
