#pragma once
// Each device's log in the output folder: everything its brontal wrote, a
// line at a time with the time it ended and "out" or "err", the device's
// bytes escaped so that reading the log cannot upset a terminal.

#include <string>

#include "station_run.h"

namespace station {

bool open_log(device_run& device, const std::string& folder);
// stream 0 standard output, 1 standard error.
void log_output(device_run& device, std::size_t stream, const std::string& text);
// What was not ended yet, then the exit; closes the log.
void close_log(device_run& device);

}  // namespace station
