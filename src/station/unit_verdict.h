#pragma once
// How one unit's update ended, in the words the operator acts on: PASS only
// for an update brontal completed and saw end; every other end is a FAIL with
// its cause and what to do with the unit.

#include <cstdint>
#include <string>

#include "line_screen.h"
#include "station.h"

namespace station::line {

struct unit_end {
    int exit_code = -1;  // -1 when a signal ended brontal or it did not start
    int signal = 0;
    std::string start_error;  // brontal could not be started
    const progress* state = nullptr;
    std::string err;  // brontal's standard error
    bool port_vanished = false;
    bool interrupted = false;  // the station was stopping
};

unit_result judge_unit(const unit_end& end);

}  // namespace station::line
