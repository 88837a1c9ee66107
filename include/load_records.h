#pragma once
// The records of a load file (S-records, Intel HEX) and their checksums, as
// the device's loader checks them. brontal-check uses them to find a bad
// record before an update starts; the simulator refuses one as the device does.

#include <string_view>

namespace transfer {

enum class record_check { not_a_record, good, bad };

// One line without its line end. A line that starts as no record does (a
// comment, a console command) is not_a_record; a record whose length, type,
// hex digits or checksum are wrong is bad.
record_check check_record(std::string_view line);

}  // namespace transfer
