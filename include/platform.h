#pragma once
// What the operating system provides. One implementation per system under
// src/platform/ (posix/, win32/), plus the test platform (virtual clock,
// scripted device). Nothing here names a system type: each implementation maps
// these to what it holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace platform {

// An open serial port: a file descriptor on POSIX, a HANDLE on Win32.
enum class handle : std::intptr_t {};
inline constexpr handle invalid_handle = static_cast<handle>(-1);

// The system's own reason for a failure (errno, GetLastError).
using error_code = std::uint32_t;
// What the operator reads for error: one line, no line end. The system's own
// words (FormatMessage on Win32).
const char* error_text(error_code error);
// A load file's failed open or read in the C runtime's words: strerror of the
// errno that error stands for, so that standard output reads alike on every
// system.
const char* file_error_text(error_code error);
// After a load file's failure: what the system says beyond file_error_text,
// on standard error; often nothing.
void print_file_help(const char* path, error_code error);

// Serial port.
// True when the port argument names a device rather than a port number.
bool names_device(const char* argument);
// The device of port number 1 to 255; false if it does not fit in path.
bool port_device(int number, std::span<char> path);
// The part of a device path an operator knows the port by.
const char* device_label(const char* path);
// How a port that is no number is given here, for the hint after a port
// argument that looks like a path: one phrase, no line end.
const char* device_path_rule();

// The serial ports of this machine, one lister per system: brontal's help
// after a failed open and brontal-station --list both show what it finds.
struct serial_port_info {
    std::array<char, 64> device{};        // /dev/ttyUSB0, COM3
    std::array<char, 320> stable_name{};  // a name that does not change with the plug order; empty for none
    int number = 0;                       // the port number brontal takes for it; 0 for none
    bool uart = false;                    // a UART built into the machine
    bool present = true;                  // false: only a stable name points at it
    std::array<char, 128> driver{};
    std::array<char, 8> usb_vendor{};  // hex ids; empty when it is no USB device or the system does not say
    std::array<char, 8> usb_product{};
    std::array<char, 128> maker{};
    std::array<char, 128> product{};
    std::array<char, 128> serial_number{};
    std::uint64_t device_id = 0;  // what the system numbers the device by (POSIX: its dev_t); 0 unknown
};
struct serial_port_list {
    static constexpr std::size_t capacity = 64;
    std::array<serial_port_info, capacity> ports{};
    std::size_t count = 0;
    bool more = false;  // ports beyond capacity were left out
};
// Fills list in the order a person counts (ttyUSB2 before ttyUSB10, COM2
// before COM10).
void list_serial_ports(serial_port_list& list);

// Opens an existing device for reading and writing, exclusively: fails while
// another process holds it. invalid_handle on failure; serial_error() tells why.
handle serial_open(const char* device_path);
// After a failed open: what the operator can do about it, on standard error
// (who holds the port, which group may use it, which ports there are), where
// the system can tell.
void print_open_help(const char* device_path, error_code error);
// After a successful open: what about this port slows an update and how to
// change it (an adapter's latency timer), on standard error; often nothing.
void print_port_advice(const char* device_path);
// Raw 8 data bits, no parity, 1 stop bit at 9600 baud; DTR and RTS raised and
// no flow control of either kind. Settings not named here stay as reported.
bool serial_configure(handle port);
// Changes the line speed alone; false when the port refuses the rate.
bool serial_set_rate(handle port, std::uint32_t baud);
// Reads return at once; a write of n bytes may take constant + per_byte * n ms.
void serial_set_timeouts(handle port, std::uint32_t write_constant_ms, std::uint32_t write_per_byte_ms);
// Discards what was received and what is still queued for output.
void serial_purge(handle port);
bool serial_pending(handle port, std::uint32_t& count);
bool serial_read(handle port, std::uint8_t* buffer, std::uint32_t length, std::uint32_t& got);
// A write cut short by the timeout is no failure: written tells how far it got.
bool serial_write(handle port, const std::uint8_t* buffer, std::uint32_t length, std::uint32_t& written);
// Waits until a byte has arrived or milliseconds have passed, whichever comes
// first; at once when a byte is already waiting. A port that cannot be waited
// on (hung up, failing) makes it a plain pause of the whole time.
void serial_wait(handle port, std::uint32_t milliseconds);
void serial_close(handle port);
error_code serial_error();  // reason of the last failed serial call

// Time.
std::uint32_t tick_ms();  // free-running milliseconds, wraps at 2^32
// True while fewer than limit_ms have passed since start, a tick_ms reading;
// right across a wrap of the tick. The same on every system.
inline bool before_limit(std::uint32_t start, std::uint32_t limit_ms) {
    return static_cast<std::uint32_t>(tick_ms() - start) < limit_ms;
}
void pause_ms(std::uint32_t milliseconds);
std::int64_t calendar_seconds();  // wall-clock time in whole seconds

// Keyboard. key_waiting never blocks. On a terminal it switches input to
// single keys without echo until take_key, which takes one key and puts the
// terminal back. Redirected input: one byte is one key, and its end counts as
// a key that take_key returns as -1, so an unattended run never waits.
bool key_waiting();
int take_key();

// Files.
// Absolute path of path against the current directory; false if it does not
// fit in out, the terminating NUL included.
bool full_path(char* out, std::size_t size, const char* path);
// Opens a regular file for binary reading; null with error set otherwise.
std::FILE* open_for_reading(const char* path, error_code& error);
// What tells one state of a file from another: its length, when it was last
// written, and which file it is.
struct file_version {
    std::int64_t length = 0;
    std::int64_t written = 0;  // the system's own time stamp
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool regular = true;  // false for a pipe or a device, which has no fixed length
    bool operator==(const file_version&) const = default;
};
// The open file's version, without moving its read position.
bool file_version_of(std::FILE* file, file_version& version, error_code& error);
// The version of the file that path names now.
bool path_version(const char* path, file_version& version, error_code& error);
// Reads up to length bytes; 0 at the end and on error, with error set on an
// error and 0 at the end.
std::size_t read_chunk(std::FILE* file, std::uint8_t* buffer, std::size_t length, error_code& error);

// Files written by the program (the record of an update): created or emptied,
// then written through the system's own unbuffered write, so that a line is
// out of the process once written and survives a crash or a kill.
enum class out_file : std::intptr_t {};
inline constexpr out_file no_out_file = static_cast<out_file>(-1);
out_file create_file(const char* path, error_code& error);
// Writes all of bytes; false on an error. Safe in an interrupt handler.
bool write_file(out_file file, const char* bytes, std::size_t length);
void close_file(out_file file);

// Console.
// True when standard output is a terminal (a console on Windows), which would
// obey control bytes rather than show them.
bool output_is_terminal();
// True when standard input is a terminal (a console on Windows): an operator
// could press keys there.
bool input_is_terminal();

// Process.
// What an interrupt (Ctrl-C, a termination request) prints on standard error
// before the process ends; null for nothing. The text must outlive the run.
// An interrupt never ends a run with 0: on POSIX the process dies of the
// signal; on Win32 it exits with 130 (Ctrl-C, Ctrl-Break) or 129 (the console
// closed), from console_init on.
void set_interrupt_note(const char* note);
// Called by the interrupt's handler before the note, with the signal (POSIX)
// or the console's control event (Win32) and its name. Only what is safe in a
// signal handler: no stdio, no allocation.
using interrupt_hook = void (*)(int number, const char* name);
void set_interrupt_hook(interrupt_hook hook);
// The value of an environment variable, null when it is not set.
const char* environment(const char* name);
// Unbuffered standard output; whatever else the system needs for the run
// (a closed standard stream on the null device, no death by SIGPIPE, a 1 ms
// timer resolution, the interrupt's status).
void console_init();
[[noreturn]] void exit_process(int code);

}  // namespace platform
