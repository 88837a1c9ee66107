#pragma once
// brontal-station: one brontal per device, many devices at once. The pieces
// here are free of system calls; what the system does (processes, pipes, the
// port listing) is in station_system.h, one file per system.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// The station's own exit codes.
inline constexpr int exit_all_done = 0;
inline constexpr int exit_some_failed = 1;
inline constexpr int exit_nothing_started = 2;
inline constexpr int exit_interrupted = 3;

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

// From brontal's standard error: the lines it starts with "brontal: ".
std::string hint_lines(const std::string& err);

// Text from a device, a file or a label, safe to show: on a terminal or in a
// log every byte but printable ASCII and TAB is shown as brontal shows the
// device's bytes on a terminal (^[, ^M, M- before a high byte).
std::string visible_text(std::string_view text);
// A text as part of a file's name: letters, digits and '-' kept, every other
// byte '_'.
std::string file_name_part(std::string_view text);
// What the report says of a text: JSON and XML escaping.
std::string json_string(std::string_view text);
std::string xml_text(std::string_view text);

}  // namespace station
