#pragma once
// One command to the device's console and its reply, summed up in one byte.

#include <cstdint>

namespace serial_link {

inline constexpr std::uint8_t prompt = '>';
inline constexpr std::uint8_t rejection = '?';
inline constexpr std::uint8_t programming_ready = ':';  // the answer to "RB\r"
inline constexpr std::uint32_t wait_quarter_ms = 250;   // the unit of wait_quarters

// '?' if any '?' was read, else the last byte read, else 0.
using exchange_result = std::uint8_t;

// Writes command (up to its NUL) and listens until a '>' or wait_quarters x 250 ms
// from the call's start.
exchange_result exchange(const char* command, std::uint16_t wait_quarters);
// Reads and logs whatever arrives for the given time.
void drain(std::uint32_t milliseconds);

// One byte, when one is waiting: every read of the program is this pair.
bool take_byte(std::uint8_t& byte);
// True while fewer than limit_ms have passed since start; right across a
// wrap of the tick.
bool before_limit(std::uint32_t start, std::uint32_t limit_ms);

}  // namespace serial_link
