#include "serial_port.h"

#include <array>

#include "record.h"

namespace serial_link {

platform::handle port_handle = platform::invalid_handle;
std::uint32_t current_baud = 0;

namespace {

constexpr std::uint32_t write_constant_ms = 2000;
constexpr std::uint32_t write_per_byte_ms = 10;
constexpr std::array<std::uint32_t, 10> accepted_rates = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600};

platform::error_code last_open_error = 0;
// "\\.\COM255" takes 11 bytes, /dev/ttyS254 13.
std::array<char, 32> numbered_path{};
const char* last_path = "";
bool status_failed = false;  // the last status query of the port

}  // namespace

bool open_port(int number) {
    if (!platform::port_device(number, numbered_path)) return false;
    return open_port_at(numbered_path.data());
}

bool open_port_at(const char* device_path) {
    last_path = device_path;
    port_handle = platform::serial_open(device_path);
    if (port_handle == platform::invalid_handle) {
        last_open_error = platform::serial_error();
        return false;
    }
    // A port that refuses its settings stays open until the process ends.
    if (!platform::serial_configure(port_handle)) {
        last_open_error = platform::serial_error();
        return false;
    }
    current_baud = 9600;  // what serial_configure set
    platform::serial_set_timeouts(port_handle, write_constant_ms, write_per_byte_ms);
    platform::serial_purge(port_handle);
    return true;
}

platform::error_code open_error() { return last_open_error; }
const char* port_path() { return last_path; }

bool set_baud(std::uint32_t rate) {
    bool accepted = false;
    for (std::uint32_t r : accepted_rates) accepted = accepted || r == rate;
    if (!accepted) return false;
    if (!platform::serial_set_rate(port_handle, rate)) {
        record::speed(rate, false);
        return false;
    }
    current_baud = rate;
    record::speed(rate, true);
    return true;
}

std::uint32_t bytes_pending() {
    std::uint32_t count = 0;
    const bool failed = !platform::serial_pending(port_handle, count);
    if (failed != status_failed) record::port_status(failed);
    status_failed = failed;
    return status_failed ? 0 : count;
}

bool status_failing() { return status_failed; }

bool read_byte(std::uint8_t& byte) {
    std::uint32_t got = 0;
    if (!platform::serial_read(port_handle, &byte, 1, got) || got != 1) return false;
    record::read(byte);
    return true;
}

bool take_byte(std::uint8_t& byte) { return bytes_pending() != 0 && read_byte(byte); }

bool write_bytes(const std::uint8_t* buffer, std::uint32_t length) {
    std::uint32_t written = 0;
    const bool ok = platform::serial_write(port_handle, buffer, length, written);
    record::wrote(buffer, written, length);
    return ok && written == length;
}

void close_port() { platform::serial_close(port_handle); }

}  // namespace serial_link
