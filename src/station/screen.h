#pragma once
// What the operator sees while the updates run: on a terminal a table
// repainted in place, a row a device with its label first, the cause and
// next step under a row that needs them, and a running total; into a file or
// a pipe, a line with the time for every change.

#include <string>
#include <vector>

#include "scheduler.h"
#include "station_run.h"

namespace station {

// The table's lines for a terminal of width columns (0: no limit), each cut
// to fit; rows of hints are left out past max_lines (0: no limit).
std::vector<std::string> table_lines(const station_run& run, int width, std::size_t max_lines, double now);
// "5 done, 1 failed, 2 running".
std::string running_total(const station_run& run);
// A port cut from the left to width characters: the end of a long name is
// what tells two adapters apart.
std::string port_cut(const std::string& port, std::size_t width);

struct screen final : update_watcher, scheduler_ticks {
    explicit screen(station_run& shown);
    void started(const station_run& run, const device_run& device) override;
    void progressed(const station_run& run, const device_run& device) override;
    void ended(const station_run& run, const device_run& device) override;
    void tick(const station_run& run) override;
    // The last paint of the table, whatever the time since the last.
    void finish();

private:
    void say(const device_run& device, const std::string& what);
    void paint(bool force);

    station_run& run;
    bool terminal = false;
    std::size_t painted_lines = 0;
    bool dirty = true;
    double last_paint = 0.0;
    std::vector<std::string> said;  // the last line said of each device
};

}  // namespace station
