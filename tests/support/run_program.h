#pragma once
// The programs under test and the simulator as child processes: run to their
// end with both outputs captured, or in the background; the pseudo-terminals
// that stand in for a port; the simulator's transcripts; the clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "speed_run.h"

namespace test_support {

struct run_result {
    int exit_code = -1;  // -1 when killed by a signal or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
    double seconds = 0.0;
    double cpu_seconds = 0.0;  // user and system time of the program
};

// With output_on_terminal, standard output and standard error are one
// pseudo-terminal (raw, so what the program writes arrives unchanged) and
// `out` holds what it received.
// With interrupt_on, the program gets SIGINT once its output holds that text.
// watch, if given, is called with the program's pid and its output so far
// while it runs, at least every 50 ms.
using watcher = std::function<void(int pid, const std::string& out)>;
run_result run_program(const std::vector<std::string>& args, double timeout_seconds, bool output_on_terminal = false,
                       const std::string& interrupt_on = "", const watcher& watch = nullptr);

// Standard input of a run: the null device, closed, or a pipe that holds
// `bytes` (at most a pipe's buffer) and then ends; with none, an ended pipe.
struct program_input {
    enum { null_device, closed, pipe } kind = null_device;
    std::string bytes;
};
run_result run_with_input(const std::vector<std::string>& args, double timeout_seconds, const program_input& input);

// As at a terminal: standard input, output and error are one pseudo-terminal,
// the program's controlling terminal in the mode a shell leaves it (Ctrl-C
// typed there is SIGINT), and `key` is typed there each time the
// output holds `prompt` once more than before, its escape sequences aside
// (a console may draw each character between two).
run_result run_at_terminal(const std::vector<std::string>& args, double timeout_seconds, const std::string& prompt,
                           const std::string& key);

// text without its escape sequences (ESC [ ... and ESC with one byte).
std::string without_escapes(const std::string& text);

// A program of the Windows build: make test-windows names brontal.exe in
// BRONTAL_WINDOWS_EXE, and the build's other programs stand beside it. Empty
// when the variable is not set.
std::string windows_program(const std::string& file_name);

// A pseudo-terminal pair owned by a test: the master end plays the device.
struct pty_pair {
    int master = -1;
    std::string device_path;
};
pty_pair open_pty();
// What arrives on fd within wait_ms, or sooner once it holds `enough` bytes.
std::string read_available(int fd, int wait_ms, std::size_t enough = SIZE_MAX);

// A program running in the background, its first line of output read.
struct background {
    int pid = -1;
    int out = -1;  // kept open so that later output never kills it
    std::string first_line;
};
background start_program(const std::vector<std::string>& args, double timeout_seconds);
int stop_program(background& program);  // SIGTERM, then its exit code

// Three small load files in dir, the ones the end-to-end runs send: an
// S-record file with CR LF ends (2 lines), plain text (1) and Intel HEX (2).
struct sample_files {
    std::string one;
    std::string two;
    std::string three;
};
sample_files write_sample_files(const std::string& dir);

// One byte of a simulator transcript: when the device received it
// (milliseconds since the simulator started), at which speed, and the byte.
struct transcript_byte {
    double ms;
    std::uint32_t baud;
    char value;
};
// One line of a transcript; none for a comment or a line not complete.
std::optional<transcript_byte> transcript_line(const std::string& line);
std::vector<transcript_byte> read_transcript_bytes(const std::string& path);
// The same bytes, grouped into runs of one line speed.
std::vector<speed_run> read_transcript(const std::string& path);

// Seconds on the monotonic clock.
double now_seconds();

}  // namespace test_support
