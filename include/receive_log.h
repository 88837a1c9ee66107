#pragma once
// The most recent bytes the device sent, kept for the failure reports.

#include <cstdint>

#include "link_state.h"

namespace serial_link {

void log_byte(std::uint8_t value);
// Prints the last count bytes, oldest first, pausing for a key every so many line ends.
void dump_log(std::uint32_t count);

}  // namespace serial_link
