#pragma once
// One command to the device's console and its reply, summed up in one byte.

#include <cstdint>

#include "link_state.h"

namespace serial_link {

inline constexpr std::uint8_t prompt = '>';
inline constexpr std::uint8_t rejection = '?';
inline constexpr std::uint8_t programming_ready = ':';  // the answer to "RB\r"
inline constexpr std::uint32_t wait_quarter_ms = 250;   // the unit of wait_quarters

// '?' if any '?' was read, else the last byte read, else 0.
using exchange_result = std::uint8_t;

// Writes command (up to its NUL) and listens until a '>' or wait_quarters x 250 ms
// from the call's start. A command that could not be written whole (a failed
// port, the write timeout) is neither sent again nor reported: the exchange
// listens all the same, so it counts as a command the device did not answer,
// and the result is whatever the device says meanwhile.
exchange_result exchange(const char* command, std::uint16_t wait_quarters);
// Reads and logs whatever arrives for the given time.
void drain(std::uint32_t milliseconds);

// How a pause that waits for the port ends (state.wait). fixed_pauses: after
// its whole 5 or 10 ms, so that a byte is seen only at the next look.
// on_input: as soon as a byte arrives, after its whole time when none does,
// and never past the end of the wait it serves; an exchange then sees every
// byte that arrives before its timeout, where fixed pauses see those that
// arrive before its last look, and ends at its timeout when no prompt ends it
// earlier.
// The pause of every loop that waits for the port: one of pause_ms, in a
// wait of limit_ms from start.
void pause_for_port(std::uint32_t pause_ms, std::uint32_t start, std::uint32_t limit_ms);

}  // namespace serial_link
