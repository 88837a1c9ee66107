#pragma once
// brontal-station --line: slots that start by themselves when a unit is
// fitted, one brontal per unit, until the station is stopped.

#include <cstdint>
#include <string>
#include <vector>

#include "station.h"

namespace station::line {

struct slot_job {
    std::string name;  // NAME=PORT's name, the manifest's label, or the slot's position
    job task;
};

struct line_options {
    std::vector<slot_job> slots;
    std::string out;
    std::int64_t settle_ms = 1000;
    bool bell = true;
};

// The slots of SLOT arguments (NAME=PORT or a port alone, named by its
// position) or of a manifest's jobs; false with error set for a name that is
// empty, too long, not printable or given twice.
bool name_slots(const std::vector<job>& jobs, std::vector<slot_job>& slots, std::string& error);

// Runs until Ctrl-C or q; the station's exit status.
int run_line_mode(const line_options& options);

}  // namespace station::line
