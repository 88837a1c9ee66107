#pragma once
// Everything the link layer keeps from one call to the next, in one object:
// a process starts with link_state{}, and a test's fresh start assigns it
// again, so that no field can be left over from an earlier run.

#include <array>
#include <cstdint>

#include "platform.h"

namespace serial_link {

inline constexpr std::uint32_t log_size = 1024;

// How a pause that waits for the port ends (exchange.h).
enum class wait_mode { fixed_pauses, on_input };

// Told of every byte that crosses the port, every change of line speed and of
// the port's status, by whoever installed it (the driver, for the record):
// the link calls no one above it. A null member is not called.
struct port_observer {
    void (*wrote)(const std::uint8_t* bytes, std::uint32_t written, std::uint32_t asked, std::uint32_t baud) = nullptr;
    void (*read)(std::uint8_t byte, std::uint32_t baud) = nullptr;
    void (*speed)(std::uint32_t rate, bool set) = nullptr;
    void (*port_status)(bool failing) = nullptr;
};

struct link_state {
    platform::handle port = platform::invalid_handle;  // invalid until open_port runs
    // The line speed last set successfully: 9600 from the open on, 0 before.
    std::uint32_t baud = 0;
    platform::error_code open_error = 0;  // the system's reason when the open failed
    // "\\.\COM255" takes 11 bytes, /dev/ttyS254 13.
    std::array<char, 32> numbered_path{};
    const char* path = "";       // the device the open was given or formed
    bool status_failed = false;  // the last status query of the port
    wait_mode wait = wait_mode::fixed_pauses;
    port_observer observer;

    // The most recent bytes received, a ring, for the failure reports.
    std::array<std::uint8_t, log_size> log{};
    std::uint32_t log_write_index = 0;
    std::uint32_t log_fill_count = 0;
    // Every byte logged since the start: what one exchange added is the
    // difference of two readings.
    std::uint64_t log_total = 0;
};

extern link_state state;

}  // namespace serial_link
