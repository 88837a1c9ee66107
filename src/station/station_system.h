#pragma once
// What the station needs of the system: child processes with their output on
// pipes, the interrupt, the terminal, the clock and the serial ports. One
// implementation per system, in posix/ and win32/.

#include <cstdint>
#include <string>
#include <vector>

namespace station {

struct child {
    std::intptr_t id = -1;   // pid, or the process HANDLE
    std::intptr_t out = -1;  // read ends of its standard output and error
    std::intptr_t err = -1;
    bool running = false;
};

// Starts args[0] with standard input the null device and its outputs on pipes;
// false with error set when it cannot start. The environment is passed on.
bool start_child(const std::vector<std::string>& args, child& process, std::string& error);

// What a child wrote: stream 1 for standard output, 2 for standard error.
struct output_sink {
    virtual void take(std::size_t index, int stream, const std::string& text) = 0;

protected:
    ~output_sink() = default;
};

// Waits at most wait_ms for output of any running child and hands what came
// to sink. Pipes at their end are closed.
void read_children(std::vector<child>& children, int wait_ms, output_sink& sink);

// True once the child has ended and both its pipes are at their end: code is
// its exit code, or signal the signal that ended it (POSIX).
bool child_ended(child& process, int& code, int& signal);

// Passes an interrupt on to the child, as Ctrl-C would have reached it; with
// insist, ends it as the interrupt would have where that did not get through.
void interrupt_child(const child& process, bool insist);

// From here on an interrupt (Ctrl-C, a termination request) only sets a flag.
void catch_interrupts();
bool interrupt_requested();

bool output_is_terminal();
// Columns and rows of the terminal on standard output; 0 when it does not tell.
struct terminal_size {
    int columns = 0;
    int rows = 0;
};
terminal_size terminal_extent();
// Folder of the running executable, with its separator at the end.
std::string own_folder();
// The name of the brontal executable in a folder.
std::string brontal_name();
// Sets a variable of the station's own environment, which the children
// started after it inherit.
void set_child_variable(const std::string& name, const std::string& value);

// Wall-clock time, milliseconds since 1970, and as "2026-12-12T20:43:24.123Z".
std::int64_t wall_ms();
std::string iso_time(std::int64_t ms);
// Local time as "20261212-204324", for the default output folder.
std::string local_stamp(std::int64_t ms);
// Monotonic seconds.
double seconds_now();

// The device a port argument names, and what tells one device from another
// (a port given twice names the same one). False with error set when brontal
// would not take the argument.
bool resolve_port(const std::string& port, std::string& device, std::string& identity, std::string& error);

// --list: the serial ports there are, on standard output.
void list_ports();

}  // namespace station
