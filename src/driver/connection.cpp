#include <cstdint>
#include <cstdio>

#include "driver.h"
#include "exchange.h"
#include "file_transfer.h"
#include "platform.h"
#include "receive_log.h"
#include "record.h"
#include "serial_port.h"

namespace driver {

namespace {

constexpr std::uint8_t enq = 0x05;
constexpr std::uint8_t dle = 0x10;
constexpr std::uint32_t wake_window_ms = 2000;
constexpr std::uint32_t wake_poll_ms = 10;
constexpr std::uint32_t settle_ms = 2000;
constexpr const char activation_1[] = "\x10\x26\x40\x40";
constexpr const char activation_2[] = "\x10\x2A\x40\x40";

bool wait_for_dle() {
    const std::uint32_t start = platform::tick_ms();
    while (platform::before_limit(start, wake_window_ms)) {
        std::uint8_t byte = 0;
        if (serial_link::take_byte(byte)) {
            serial_link::log_byte(byte);
            if (byte == dle) return true;
            continue;
        }
        serial_link::pause_for_port(wake_poll_ms, start, wake_window_ms);
    }
    return false;
}

void wake_and_activate(const char* port_name) {
    if (!serial_link::write_bytes(&enq, 1)) {
        std::printf(" ?? Could not send a character via port %s\n", port_name);
        finish(exit_code::no_target);
    }
    if (!wait_for_dle()) {
        std::printf(" ?? No Quorvel found on port %s\n", port_name);
        // The commonest cause: an earlier run stopped after raising the line.
        std::fprintf(stderr,
                     "brontal: a device left at 57600 baud by an earlier run that failed or was interrupted "
                     "answers only after its power has been cycled\n"
                     "brontal: also check that the device is powered, that its cable is plugged in at both ends, "
                     "and that it is on %s\n",
                     port_name);
        finish(exit_code::no_target);
    }
    state.device_reached = true;
    std::printf("Quorvel connected.\n");
    record::phase(record_format::phase::activation);
    serial_link::drain(settle_ms);
    // The packets switch the console on; what they are answered with is not
    // fixed, so only the CR after them tells whether it worked.
    serial_link::exchange(activation_1, 1);
    serial_link::exchange(activation_2, 2);
    serial_link::drain(settle_ms);
    if (serial_link::exchange("\r", 1) != serial_link::prompt) {
        std::printf(" ?? couldn't activate Quorvel console \n");
        finish(exit_code::console_failed);
    }
}

}  // namespace

void connect(const char* port_name, speed_choice speed) {
    platform::set_interrupt_note(interrupted_before_programming);
    record::phase(record_format::phase::wake_up);
    // The first CR ends whatever the console may hold half typed; only the
    // answer to the second tells whether it is up.
    serial_link::exchange("\r", 1);
    if (serial_link::exchange("\r", 1) == serial_link::prompt) {
        state.device_reached = true;
    } else {
        wake_and_activate(port_name);
    }

    record::phase(record_format::phase::speed);
    if (speed == speed_choice::fast) {
        std::printf("\n forcing 57600 baud ");
        // The answer comes at the old speed and is not worth reading; a CR at
        // the new speed tells whether both ends made the change.
        serial_link::exchange("c b57600\r", 1);
        // A rate the port refuses leaves it as it was: the CR below, which
        // finds no prompt when the two ends differ, decides either way.
        (void)serial_link::set_baud(57600);
        serial_link::drain(settle_ms);
        if (serial_link::exchange("\r", 1) != serial_link::prompt) {
            (void)serial_link::set_baud(9600);
            serial_link::exchange("\r", 1);
        }
    } else if (speed == speed_choice::slow) {
        std::printf("\n forcing 9600 baud ");
    }
    std::printf(" using %lu baud\n", static_cast<unsigned long>(serial_link::state.baud));
    transfer::state.minutes_per_byte = serial_link::state.baud == 57600 ? transfer::first_minutes_per_byte_57600
                                                                        : transfer::first_minutes_per_byte_9600;
}

}  // namespace driver
