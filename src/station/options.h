#pragma once
// brontal-station's command line, its manifest and its output folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "station.h"
#include "station_history.h"

namespace station {

struct options {
    std::string manifest;
    std::string out;
    std::string speed_switch;
    std::size_t jobs = 0;
    std::vector<std::string> positional;
    history::station_options history;  // --db, --station, --operator
};

// --help, --version and --list are answered here, and bad arguments end the
// station with exit_nothing_started.
options parse_options(int argc, char** argv);
std::vector<job> jobs_of(const options& given);

// The folder for the logs, records and reports: --out, or a new
// station-DATE-TIME here. False with error set when it cannot be made, or
// when it holds the reports of an earlier batch, which are never overwritten.
bool make_out_folder(const options& given, std::int64_t now, std::string& folder, std::string& error);

[[noreturn]] void refuse(const std::string& message);

}  // namespace station
