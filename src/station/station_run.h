#pragma once
// A station's run: the load files, the devices and what became of each, as
// each device's record tells it.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "station.h"
#include "station_system.h"

namespace station {

struct load_file {
    std::string name;  // as given
    std::string full_path;
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;  // lines brontal sends
    std::string sha256;
    std::string problem;  // why brontal or the device would refuse it; empty when neither would
};

// Where an update stands, by the phases its record names.
enum class phase {
    waiting,   // not started yet
    starting,  // brontal runs, the port is not open yet
    connecting,
    raising_speed,
    scrubbing,
    file,  // progress::file tells which
    programming,
    completion_wait,  // "Please wait" was printed: the device programs itself
};

// What the record of one update has told so far.
struct progress {
    phase now = phase::waiting;               // kept after the end: where the device stopped
    int file = 0;                             // 1 to 3 once a file has started
    std::array<std::uint64_t, 3> accepted{};  // lines of each file the device accepted
    std::uint32_t retries = 0;
    bool port_lost = false;      // the port stopped answering and has not come back
    bool device_quiet = false;   // in the completion wait, nothing heard for a while
    double last_heard_at = 0.0;  // monotonic, of the last byte read
    int exit_code = -1;          // from the record's last line
    int signal = 0;
    bool ended = false;  // the record's last line was read
};

// Reads one line of a record (without its LF) into state; lines of kinds it
// does not know are left out. now: monotonic seconds, for the quiet.
void take_record_line(progress& state, std::string_view line, double now);

// A record followed as its brontal writes it, a line at a time.
struct record_follower {
    std::string path;
    std::FILE* file = nullptr;
    long offset = 0;      // bytes read so far
    std::string pending;  // a line not ended yet
    void poll(progress& state, double now);
    void close();
};

// How an update ended; each is shown in words and a symbol, never by colour alone.
enum class outcome { not_started, running, done, end_not_seen, failed, interrupted };

struct device_run {
    job task;
    int number = 0;                      // 1 up, in the order given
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
    double started_at = 0.0;  // monotonic
    std::string out;          // all of standard output (for the classic failure message)
    std::string err;          // all of standard error (brontal's hints)
    std::string log_name;
    std::string record_name;  // both in the output folder
    std::string unit;         // line mode: the unit's serial, scanned before it started; empty for none
    record_follower record;
    std::FILE* log = nullptr;
    std::array<std::string, 2> log_line;  // a line of each stream not ended yet
    bool log_after_cr = false;            // standard output's last byte was a CR
    std::string history_id;               // its row in the history; empty for none
};

struct station_run {
    std::vector<load_file> files;
    std::vector<device_run> devices;
    std::string out_folder;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool interrupted = false;
};

// What a store or a screen sees of each update: its start (job, files,
// record path), each change of its progress (phase, file, line, lines over
// all files, retries) and its end (result, exit code, cause, hint).
struct update_watcher {
    virtual void started(const station_run& run, const device_run& device) = 0;
    virtual void progressed(const station_run& run, const device_run& device) = 0;
    virtual void ended(const station_run& run, const device_run& device) = 0;

protected:
    ~update_watcher() = default;
};

// False with the reasons in problems when brontal would refuse a file or a
// port, the device would refuse a record, or a port is given twice.
bool preflight(station_run& run, std::vector<std::string>& problems);

// Lines accepted so far over all three files, and the lines of all three.
std::uint64_t lines_accepted(const device_run& device);
std::uint64_t lines_total(const station_run& run, const device_run& device);
std::string phase_name(const progress& state);
// "done", "end not seen", ...; and the symbol shown beside it.
std::string outcome_name(outcome result);
std::string outcome_symbol(outcome result);
// "label" if given, else "slot N": what a person calls the device.
std::string device_label(const device_run& device);
// What to do with the device now, for a result that needs anything; empty otherwise.
std::string device_advice(const device_run& device);
// brontal's hints on standard error, without their "brontal: " and the lines
// that only introduce a list, joined by "; ": the cause and the next step.
std::string hint_summary(const device_run& device);
// How the update ended, in words: the meaning of brontal's exit code as its
// record gives it, the interrupt, or why brontal did not start.
std::string cause_in_words(const device_run& device);
// The classic failure message brontal printed on standard output; empty for none.
std::string classic_failure(const device_run& device);

// report.json and report.xml in the output folder; false when they cannot be written.
bool write_reports(const station_run& run);

}  // namespace station
