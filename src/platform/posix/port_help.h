#pragma once
// What the files, the serial port and the help after an open share on POSIX
// systems, and the tests' way to show that help a device tree of their own.

#include <sys/types.h>

#include <cstddef>

namespace platform::posix {

// Another process that has the character device open: its pid in holder.
// Only processes whose open files this user may read are seen.
bool find_holder(dev_t device, long& holder);

// base/path, or path alone when it is absolute, made absolute with "." and
// ".." taken out by name; links are not followed. length is that of out.
// False when it does not fit in size bytes with its NUL.
bool lexical_path(char* out, std::size_t size, const char* base, const char* path, std::size_t& length);

// For tests only: the help reads /dev/serial and /sys under root instead of
// under /. An empty root (the default) is the running system.
void set_system_root(const char* root);

}  // namespace platform::posix
