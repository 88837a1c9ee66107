#pragma once
// Every update of a batch as a row of the history: written as it starts,
// as it moves and as it ends, before the screen shows its result (this
// watcher comes first), and each device's slot as it changes.

#include <string>
#include <vector>

#include "station_history.h"
#include "station_run.h"

namespace station {

struct history_watcher final : update_watcher {
    explicit history_watcher(history::station_history& store) : store(store) {}
    void started(const station_run& run, const device_run& device) override;
    void progressed(const station_run& run, const device_run& device) override;
    void ended(const station_run& run, const device_run& device) override;
    // Each device's row id, in the order of run.devices; empty for none.
    std::vector<std::string> ids(const station_run& run) const;

private:
    history::update& row_of(const station_run& run, const device_run& device);

    history::station_history& store;
    std::vector<history::update> rows;
};

// The history's name for a result: done, end_not_seen, failed, interrupted.
std::string stored_result(outcome result);
// The slot a batch's device stands for: its label, else its port.
std::string slot_name(const device_run& device);

}  // namespace station
