/*
 * Keeps one serial port in the shared `state` and wraps the platform calls on it: opening by
 * number or path, baud changes limited to a fixed list, reads that first check what is pending,
 * writes and close. Opening a numbered port first turns the number into a device path and then
 * follows the same steps as opening by path. Rate changes, status changes, bytes read and writes
 * are reported to the callbacks given to `observe_port`, each only when it is set. The other calls
 * act on the `state.port` left by the last open.
 */
#include "serial_port.h"

#include <array>

namespace serial_link {

// The one link state that every function here reads and updates; `observe_port` replaces its
// callbacks.
link_state state;

namespace {

constexpr std::uint32_t write_constant_ms = 2000;
constexpr std::uint32_t write_per_byte_ms = 10;
// `set_baud` rejects any rate outside this list, for example 115200, before the port is touched.
constexpr std::array<std::uint32_t, 10> accepted_rates = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600};

}  // namespace

bool open_port(int number) {
    // A number that `port_device` cannot map returns false without setting `open_error`.
    if (!platform::port_device(number, state.numbered_path)) return false;
    return open_port_at(state.numbered_path.data());
}

bool open_port_at(const char* device_path) {
    // Recorded before the open, so `port_path` names the device even after a failed open.
    state.path = device_path;
    state.port = platform::serial_open(device_path);
    if (state.port == platform::invalid_handle) {
        state.open_error = platform::serial_error();
        return false;
    }
    // A port that refuses its settings stays open until the process ends.
    if (!platform::serial_configure(state.port)) {
        state.open_error = platform::serial_error();
        return false;
    }
    state.baud = 9600;  // what serial_configure set
    platform::serial_set_timeouts(state.port, write_constant_ms, write_per_byte_ms);
    platform::serial_purge(state.port);
    return true;
}

platform::error_code open_error() { return state.open_error; }
const char* port_path() { return state.path; }

bool set_baud(std::uint32_t rate) {
    bool accepted = false;
    // There is no early exit; `accepted` ends true if any entry equals `rate`.
    for (std::uint32_t r : accepted_rates) accepted = accepted || r == rate;
    if (!accepted) return false;
    if (!platform::serial_set_rate(state.port, rate)) {
        // The observer hears of the failed rate, while `state.baud` keeps the previous one.
        if (state.observer.speed != nullptr) state.observer.speed(rate, false);
        return false;
    }
    state.baud = rate;
    if (state.observer.speed != nullptr) state.observer.speed(rate, true);
    return true;
}

std::uint32_t bytes_pending() {
    std::uint32_t count = 0;
    const bool failed = !platform::serial_pending(state.port, count);
    // The observer is called only on a change: for instance ok, failed, failed, ok gives one call
    // with true and one with false.
    if (failed != state.status_failed && state.observer.port_status != nullptr) state.observer.port_status(failed);
    state.status_failed = failed;
    // A failed query counts as nothing pending.
    return state.status_failed ? 0 : count;
}

bool status_failing() { return state.status_failed; }

bool read_byte(std::uint8_t& byte) {
    std::uint32_t got = 0;
    // A read that returns without exactly one byte counts as no byte, and the observer is not
    // called.
    if (!platform::serial_read(state.port, &byte, 1, got) || got != 1) return false;
    if (state.observer.read != nullptr) state.observer.read(byte, state.baud);
    return true;
}

// Reads only after `bytes_pending` reports some, which also keeps the status observer current.
bool take_byte(std::uint8_t& byte) { return bytes_pending() != 0 && read_byte(byte); }

bool write_bytes(const std::uint8_t* buffer, std::uint32_t length) {
    std::uint32_t written = 0;
    const bool ok = platform::serial_write(state.port, buffer, length, written);
    // The observer gets both the count written and the count asked for, even on a failed or short
    // write.
    if (state.observer.wrote != nullptr) state.observer.wrote(buffer, written, length, state.baud);
    return ok && written == length;
}

void close_port() { platform::serial_close(state.port); }

void observe_port(const port_observer& observer) { state.observer = observer; }

}  // namespace serial_link
