#include <array>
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

constexpr std::uint32_t silence_ms = 5000;
constexpr std::uint32_t completion_poll_ms = 10;
constexpr std::uint32_t command_log_bytes = 30;
constexpr std::uint32_t programming_log_bytes = 150;
constexpr std::array<char, 4> spinner = {'|', '/', '-', '\\'};

[[noreturn]] void fail(const char* message, std::uint32_t log_bytes, exit_code code) {
    std::printf("%s", message);
    serial_link::dump_log(log_bytes);
    finish(code);
}

// Waits until the device has been silent for 5 s, turning the spinner.
void wait_for_completion() {
    std::uint32_t count = 0;
    std::uint32_t silence_start = platform::tick_ms();
    while (platform::before_limit(silence_start, silence_ms)) {
        if (serial_link::bytes_pending() == 0) {
            serial_link::pause_for_port(completion_poll_ms, silence_start, silence_ms);
            continue;
        }
        std::uint8_t byte = 0;
        if (!serial_link::read_byte(byte)) continue;
        // One step of the spinner per 16 bytes; the CR half way brings the
        // cursor back, so that each step overwrites the last in column one.
        ++count;
        if (count % 16 == 0) std::putc(spinner[(count / 16) % 4], stdout);
        if (count % 16 == 8) std::putc('\r', stdout);
        silence_start = platform::tick_ms();
    }
}

}  // namespace

void run_update_sequence() {
    record::phase(record_format::phase::scrub);
    // Fill the memory from 0 to E8000 with the value on the line after it,
    // 0, so that nothing of the old image survives where the new one is not.
    if (serial_link::exchange("FD 0 E8000\r0\r", 4) != serial_link::prompt) {
        fail(" ?? target memory fill failed. Log:\n", command_log_bytes, exit_code::console_failed);
    }
    std::printf("Memory scrubbed\n");
    if (serial_link::exchange("LOAD 0\r", 1) != serial_link::prompt) {
        fail(" ?? target load offset failed. Log:\n", command_log_bytes, exit_code::console_failed);
    }

    record::phase(record_format::phase::file_1);
    transfer::load_file(state.file_slots[0].data(), 1, false);
    record::phase(record_format::phase::file_2);
    transfer::load_file(state.file_slots[1].data(), 2, false);
    // The go command at 90000 stands between files 2 and 3; what answers it
    // is not necessarily the console, so its answer is not tested.
    serial_link::exchange("g 90000\r", 1);
    // After the go command no line is sent twice: a rejected line of file 3
    // ends the update at once.
    record::phase(record_format::phase::file_3);
    transfer::load_file(state.file_slots[2].data(), 3, true);
    record::phase(record_format::phase::programming);
    // Ends the load; like "Y" below, a bare character with no CR.
    serial_link::exchange("X", 1);

    if (serial_link::state.baud > 9600) {
        serial_link::exchange("c b9600\r", 1);
        // A port that refuses the rate stays at 57600: the device then leaves
        // "RB" below unanswered, and the update ends as a programming failure.
        (void)serial_link::set_baud(9600);
        serial_link::exchange("\r", 1);
    }

    // Programming may take more than the first second to answer: listen once
    // more without sending, since a second "RB" would start it again.
    if (serial_link::exchange("RB\r", 4) != serial_link::programming_ready &&
        serial_link::exchange("", 4) != serial_link::programming_ready) {
        fail(" Programming failure. Text was:\n", programming_log_bytes, exit_code::programming_failure);
    }
    platform::set_interrupt_note(interrupted_while_programming);
    std::printf("\n Please wait. Do not interrupt power to the device\n");
    std::printf(" or it will be rendered inoperable!\n");
    record::phase(record_format::phase::completion_wait);
    serial_link::exchange("Y", 1);

    wait_for_completion();
    // A port that stopped answering (an adapter pulled out) looks silent: the
    // device may be programming still, and its power must not go yet.
    const bool blind = serial_link::status_failing();
    serial_link::exchange("\r", 1);
    std::printf("\n Update complete. Cycle power to restart. ");
    if (blind) {
        std::fprintf(stderr,
                     "\nbrontal: the port stopped answering while the device was programming, so its end was not "
                     "seen; keep the device's power on for at least a minute more before cycling it\n");
    }
    serial_link::close_port();
    finish(exit_code::update_complete);
}

}  // namespace driver
