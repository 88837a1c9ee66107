#pragma once
// Starting, following and ending the updates: one brontal per device, at
// most a number at once, each followed through its record. What is shown
// of them (screen.h) and what is kept (summary, reports) watch from outside.

#include <string>
#include <vector>

#include "station_run.h"

namespace station {

// Runs every device's update until each has ended, or until an interrupt has
// reached those that run and ended them (what had not started stays so).
// watchers see each start, change and end; tick is called between.
struct scheduler_ticks {
    virtual void tick(const station_run& run) = 0;

protected:
    ~scheduler_ticks() = default;
};
void run_updates(station_run& run, const std::string& brontal, std::size_t limit,
                 const std::vector<update_watcher*>& watchers, scheduler_ticks& ticks);

// The result of an update from how its brontal ended and what its record
// told: a run that exited 0 without its end being seen is not done.
outcome result_of(const device_run& device, bool interrupted);

}  // namespace station
