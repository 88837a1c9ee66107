#pragma once
// The three phases of an update.

#include <array>

#include "exit_codes.h"
#include "file_transfer.h"

namespace driver {

// Everything the phases keep from one call to the next, in one object: a
// process starts with driver_state{}, and a test's fresh start assigns it
// again.
struct driver_state {
    // The three load files' names as the command line gives them.
    std::array<std::array<char, transfer::file_name_size>, 3> file_slots{};
    // "COMn" for a port number; a device path stands for itself.
    std::array<char, 16> port_display_name{};
    // Set once the device has answered: from then on a failure leaves it in a
    // state that the operator must know of.
    bool device_reached = false;
};

extern driver_state state;

// Command line and start-up, then the other two phases. Never returns.
[[noreturn]] void run(int argc, char** argv);
// The speed switch: none, -f (raise to 57600) or -s (stay at 9600 and say so).
enum class speed_choice { none, fast, slow };

// Wakes and activates the console and chooses the line speed.
void connect(const char* port_name, speed_choice speed);
// Memory fill, the three files, programming and the completion wait. Never returns.
[[noreturn]] void run_update_sequence();

// On standard error: what state a failure left the device in and what to do.
void advise_after_failure(exit_code code);
// Every end of a run, good or bad: the advice, the record's last line, the exit.
[[noreturn]] void finish(exit_code code);

// What an interrupt says on standard error, before and after programming starts.
inline constexpr const char* interrupted_before_programming =
    "\nbrontal: interrupted; nothing was programmed. A device whose line was raised to 57600 baud "
    "answers again only after its power has been cycled.\n";
inline constexpr const char* interrupted_while_programming =
    "\nbrontal: interrupted; the device goes on programming by itself. Keep its power on until it has "
    "been silent for several seconds.\n";

}  // namespace driver
