#pragma once
// The one serial port of the process.

#include <cstdint>

#include "link_state.h"
#include "platform.h"

namespace serial_link {

// Opens port number 1 to 255 (COMn), the device the platform names for it.
[[nodiscard]] bool open_port(int number);
// Opens the device at path: raw 8N1 at 9600 baud, DTR and RTS raised, reads
// that never wait, both queues purged. False on failure; open_error() tells why.
[[nodiscard]] bool open_port_at(const char* device_path);
platform::error_code open_error();  // the system's reason when open_port failed
const char* port_path();            // the device open_port was given or formed

// True once the port runs at rate. False for a rate other than the ten of
// old serial ports (110 to 57600) or one the port refuses: the port and
// state.baud then stay as they were.
[[nodiscard]] bool set_baud(std::uint32_t rate);
std::uint32_t bytes_pending();
// True when the last bytes_pending could not ask the port: 0 then meant
// nothing, not silence.
bool status_failing();
// One byte into byte; false when none was read (none waiting, or the port failed).
[[nodiscard]] bool read_byte(std::uint8_t& byte);
// One byte, when one is waiting: every read of the program is this pair.
[[nodiscard]] bool take_byte(std::uint8_t& byte);
// True when all length bytes went out; false when the write failed or the
// write timeout cut it short (the record says how far it got).
[[nodiscard]] bool write_bytes(const std::uint8_t* buffer, std::uint32_t length);
void close_port();
// From now on, observer hears of what crosses the port (link_state.h).
void observe_port(const port_observer& observer);

}  // namespace serial_link
