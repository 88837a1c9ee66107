#pragma once
// What line mode needs of the system beyond station_system.h: whether a
// slot's port is there, and the station's terminal as single keys. One
// implementation per system, in posix/ and win32/.

#include <cstdint>
#include <string>
#include <vector>

namespace station::line {

struct watched_port {
    std::string port;  // as brontal takes it
    bool present = false;
    std::uint64_t known = 0;  // the device last found to be a terminal (POSIX), 0 for none
    // Why a device that is there is not taken as the port (it cannot be
    // opened, it is no terminal); empty for none. Looked at again now and
    // then, not at every look: the open that tells is not free.
    std::string problem;
    std::uint64_t refused = 0;
    unsigned looks_since_refused = 0;
};

// Looks whether each port is there now. POSIX: the path names a character
// device that opens as a terminal; a device already found so is not opened
// again while it stays, since brontal holds it alone while it runs. Windows:
// the system lists the COM port.
void look_at_ports(std::vector<watched_port>& ports);

// Standard input as single keys, unechoed, when it is a terminal (a console);
// false when it is not, and then no key is taken. Ctrl-C still interrupts.
bool keys_begin();
// The terminal as it was; also at exit.
void keys_end();
// What was typed since the last call, without waiting.
std::string keys_typed();

// True when standard output shows UTF-8 (the locale says so, or the console
// took its code page).
bool output_is_unicode();

}  // namespace station::line
