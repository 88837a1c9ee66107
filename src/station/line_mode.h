#pragma once
// brontal-station --line: slots that start by themselves when a unit is
// fitted, one brontal per unit through the station's scheduler, until the
// station is stopped.

#include <string>
#include <vector>

#include "options.h"
#include "station.h"

namespace station::line {

struct slot_job {
    std::string name;  // NAME=PORT's name, the manifest's label, or the slot's position
    job task;
};

// The slots of SLOT arguments (NAME=PORT or a port alone, named by its
// position) or of a manifest's jobs; false with error set for a name that is
// empty, too long, not printable or given twice.
bool name_slots(const std::vector<job>& jobs, std::vector<slot_job>& slots, std::string& error);

// Runs until Ctrl-C or q; the station's exit status: 0 when it stopped with
// nothing running, exit_interrupted when a running update was interrupted,
// exit_nothing_started when it could not start.
int run_line_mode(const options& given);

}  // namespace station::line
