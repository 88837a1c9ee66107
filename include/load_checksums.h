#pragma once
// The checksums of a load file's data lines (S-records, Intel HEX), as the
// device's loader checks them. brontal-check uses them to find a bad line
// before an update starts; the simulator refuses one as the device does.

#include <string_view>

namespace transfer {

enum class line_checksum { not_a_data_line, good, bad };

// One line without its line end. A line that starts as no data line does (a
// comment, a console command) is not_a_data_line; a data line whose length,
// type, hex digits or checksum are wrong is bad.
line_checksum check_line_checksum(std::string_view line);

}  // namespace transfer
