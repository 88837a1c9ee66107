#pragma once
// brontal-station: one brontal per device, many devices at once. The pieces
// here are free of system calls; what the system does (processes, pipes, the
// port listing) is in station_system.h, one file per system.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sha256.h"

namespace station {

// The station's own exit codes.
inline constexpr int exit_all_done = 0;
inline constexpr int exit_some_failed = 1;
inline constexpr int exit_nothing_started = 2;
inline constexpr int exit_interrupted = 3;

// SHA-256 of a byte stream, fed in pieces: the record's, so that the report
// and the record of an update name a file by the same hash.
struct sha256 {
    ::sha256::state state;
    sha256() { ::sha256::begin(state); }
};
void sha256_add(sha256& hash, const void* data, std::size_t length);
std::string sha256_hex(sha256 hash);  // lower-case hex; the hash passed is finished on a copy

// One device's job, as the command line or a manifest line gives it.
struct job {
    std::string port;  // as brontal takes it
    std::array<std::string, 3> files;
    std::string speed_switch;  // "-f", "-s" or empty
    std::string label;
    int manifest_line = 0;  // 0 when from the command line
};

// A manifest: one job a line, "PORT FILE1 FILE2 FILE3 SWITCH [LABEL]", SWITCH
// one of -f, -s or - for none; # starts a comment. Relative file names are
// taken from the manifest's folder (folder empty: as they stand). False with
// error set ("line N: ...") on the first line that cannot be read.
bool parse_manifest(std::string_view text, const std::string& folder, std::vector<job>& jobs, std::string& error);

// A speed switch as brontal reads it: only the second character counts.
bool valid_switch(const std::string& speed_switch);

// What the station learns from brontal's standard output as it comes.
enum class phase {
    waiting,  // not started yet
    connecting,
    raising_speed,
    scrubbing,
    file,  // file_number tells which
    programming,
    waiting_for_silence,
    done,
    failed,
};

struct progress {
    phase now = phase::waiting;
    int file_number = 0;      // 1 to 3 once a file has started
    int files_finished = 0;   // files whose load report was printed
    double percent = -1.0;    // of the current file, from the last progress mark; -1 for none
    std::uint64_t marks = 0;  // progress marks of the current file (one per 256 lines)
    std::uint32_t retries = 0;
    bool programming_started = false;  // "Please wait" was printed: the device programs itself
    std::string failure;               // the failure message, once one was printed
    std::string pending;               // output since the last line end or CR, not yet understood
    bool mark_counted = false;         // pending is a progress mark, already counted
};

// Feeds standard output to the parser; the phases it entered, in order (a
// piece of output may hold several).
std::vector<std::string> take_output(progress& state, std::string_view text);
// The spinner has not turned for a while: the device is quiet and brontal waits
// for its silence to last. True when the phase changed.
bool note_quiet(progress& state);
std::string phase_name(const progress& state);

// From brontal's standard error: the lines it starts with "brontal: ".
std::string hint_lines(const std::string& err);
// The line that the last failure hint names (", line N was not accepted" or
// "got no prompt"), 0 for none.
std::uint64_t failed_line(const std::string& err);

// What the report says of a text: JSON and XML escaping.
std::string json_string(std::string_view text);
std::string xml_text(std::string_view text);

}  // namespace station
