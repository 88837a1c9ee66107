#pragma once
// How one unit's update ended, in the words the operator acts on: PASS only
// for an update that is done (brontal completed and its end was seen); every
// other end is a FAIL with its cause and what to do with the unit.

#include "line_screen.h"
#include "station_run.h"

namespace station::line {

// port_vanished: the slot saw its port go while the update ran.
unit_result judge_unit(const device_run& device, bool port_vanished);

}  // namespace station::line
