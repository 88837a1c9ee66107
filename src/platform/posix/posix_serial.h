#pragma once
// What the POSIX serial port (serial.cpp) lends the help after an open and
// the station's port listing.

#include <sys/types.h>

namespace platform::posix {

// Another process that has the character device open: its pid in holder.
// Only processes whose open files this user may read are seen.
bool find_holder(dev_t device, long& holder);

}  // namespace platform::posix
