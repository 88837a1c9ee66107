#pragma once
// What the program must have done on a run, worked out from the conversation
// it defines and from what the device really sent, independently of the
// program's code.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link_model.h"
#include "test_platform.h"

namespace oracle {

// Someone changes a load file while it is being sent: once the device has
// been sent its marker line.
struct file_change {
    enum class kind { grows, shrinks, emptied, replaced };
    std::size_t file;
    std::string marker;  // a line of that file, found nowhere else
    kind how;
};

// What a run is given.
struct run_setup {
    std::vector<std::string> args;                    // the command line, the program's name first
    std::array<std::optional<std::string>, 3> files;  // what the named load files hold; none: missing
    bool open_fails = false;                          // the port cannot be opened
    bool port_refuses_57600 = false;                  // the adapter cannot do it
    std::uint64_t read_limit = UINT64_MAX;            // reads of all files fail from this byte on
    std::optional<file_change> change;
};

struct observed_run {
    const std::vector<test_platform::write_attempt>& writes;
    const std::vector<test_platform::received_byte>& reads;
    int exit_code;  // -1 when the program returned or ran away
    const std::string& output;
    std::uint64_t end_ms;
};

enum class speed_choice { none, fast, slow };

// The command line as the usage rules read it, on the test platform (port n
// is its device /dev/test<n>).
struct command_line {
    bool accepted = false;  // when not, the run ends with exit code 1 and `said` is its whole output
    std::string said;       // the output up to the opening of the port
    std::string port_name;  // as the messages show it: COMn, or the path as given
    std::string device;     // what is opened
    speed_choice speed = speed_choice::none;
    std::array<std::string, 3> file_names;  // as kept: cut to 260 characters, or empty when refused first
};
command_line read_command_line(const std::vector<std::string>& args);

// A line of a load file as the device must see it.
struct load_line {
    std::string text;
    const char* fault;  // why the program must refuse it, or null
    bool unterminated;  // ended by the end of the file: judged only after the last read
};
// Bytes after the last LF are one more line, unless they are only Ctrl-Z,
// blanks, tabs and CRs.
std::vector<load_line> lines_of(std::string_view file);

// Bytes as a quoted text, with \xNN for anything not printable.
std::string shown(std::string_view bytes);

// Empty when the run kept every rule, otherwise the first rule it broke.
std::string check_run(const run_setup& setup, const observed_run& run);

}  // namespace oracle
