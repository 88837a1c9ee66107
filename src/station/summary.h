#pragma once
// The summary on standard output at the end: a row a device with its label
// first, then under each device that needs it the cause and what to do.

#include "station_run.h"

namespace station {

void print_summary(const station_run& run);
// The station's exit status: only updates that are done count as complete.
int exit_status(const station_run& run);

}  // namespace station
