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

// The pieces run_updates is made of, for a caller that chooses itself when
// each device starts (line mode). One update started, its record beside its
// log in the output folder; the watchers are told, and told of its end at once
// when its brontal cannot start.
void start_update(const station_run& run, device_run& device, const std::string& brontal,
                  const std::vector<update_watcher*>& watchers);
// Waits at most wait_ms for the output of the updates that run, follows their
// records and ends those whose brontal has ended; the watchers are told.
void follow_updates(station_run& run, int wait_ms, const std::vector<update_watcher*>& watchers);
// Passes an interrupt on to every update that runs (insist: see interrupt_child).
void interrupt_updates(const station_run& run, bool insist);

// The result of an update from how its brontal ended and what its record
// told: a run that exited 0 without its end being seen is not done.
outcome result_of(const device_run& device, bool interrupted);

}  // namespace station
