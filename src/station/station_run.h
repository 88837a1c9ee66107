#pragma once
// A station's run: the load files, the devices and what became of each.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "station.h"
#include "station_system.h"

namespace station {

struct load_file {
    std::string name;  // as given
    std::string full_path;
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::string sha256;
    std::string problem;  // why brontal would refuse it; empty when it would not
};

enum class outcome { not_started, running, done, failed, interrupted };

struct device_run {
    job task;
    std::string device;                  // the device the port names
    std::string identity;                // what tells it from another
    std::array<std::size_t, 3> files{};  // into station_run::files
    progress state;
    child process;
    outcome result = outcome::not_started;
    int exit_code = -1;  // -1 while it runs or when a signal ended it
    int signal = 0;
    std::string start_error;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    double started_at = 0.0;      // monotonic
    double last_output_at = 0.0;  // monotonic, of standard output
    std::string err;              // all of standard error
    std::string log_name;
    std::FILE* log = nullptr;
    std::array<std::string, 2> log_line;  // a line of each stream not ended yet
    std::array<std::int64_t, 2> log_line_ms{};
};

struct station_run {
    std::vector<load_file> files;
    std::vector<device_run> devices;
    std::string out_folder;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool interrupted = false;
};

// False with the reasons in problems when brontal would refuse a file or a
// port, or a port is given twice.
bool preflight(station_run& run, std::vector<std::string>& problems);

// Lines accepted by the device as far as brontal's output tells: whole files,
// then 256 a progress mark of the current one, or up to a failed line.
std::uint64_t lines_sent(const station_run& run, const device_run& device);
std::string outcome_name(outcome result);

// report.json and report.xml in the output folder; false when they cannot be written.
bool write_reports(const station_run& run);

}  // namespace station
