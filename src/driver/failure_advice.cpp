// What a failure leaves the device in and what the operator does next, on
// standard error: the message on standard output says only what went wrong.
// Every run ends here, through finish.

#include <cstdio>

#include "driver.h"
#include "platform.h"
#include "record.h"
#include "serial_port.h"

namespace driver {

// Returns silently when the device was never reached or the update completed. Otherwise it prints
// two things on standard error: a line about the device's power, then a line for the exit code
// about what was left programmed.
void advise_after_failure(exit_code code) {
    if (!state.device_reached || code == exit_code::update_complete) return;
    // Above 9600 baud the line was never switched back to the slow rate, so the rate itself is
    // printed. At 57600, for example, the line reads "still at 57600 baud".
    if (serial_link::state.baud > 9600) {
        std::fprintf(stderr,
                     "\nbrontal: the device's line is still at %lu baud, and it answers again only after its power "
                     "has been cycled: cycle its power before the next run\n",
                     static_cast<unsigned long>(serial_link::state.baud));
    } else if (code != exit_code::bad_input) {
        std::fputs("\nbrontal: cycle the device's power before the next run\n", stderr);
    } else {
        // At 9600 baud or below, bad_input gets no power advice, only the blank line that the
        // other branches also begin with.
        std::fputc('\n', stderr);
    }
    switch (code) {
        case exit_code::bad_input:
            // The three load file paths come from state.file_slots, so the operator can paste the
            // brontal-check command as it is printed.
            std::fprintf(stderr,
                         "brontal: nothing was programmed; the device's memory was scrubbed. Check the three load "
                         "files before the next run: brontal-check %s %s %s\n",
                         state.file_slots[0].data(), state.file_slots[1].data(), state.file_slots[2].data());
            break;
        case exit_code::console_failed:
            std::fputs("brontal: nothing was programmed\n", stderr);
            break;
        case exit_code::programming_failure:
            std::fputs("brontal: programming was not confirmed (\"Y\" was not sent), so nothing was programmed\n",
                       stderr);
            break;
        case exit_code::lost_connection:
            std::fputs(
                "brontal: nothing was programmed; the device stopped answering: check its power and its "
                "cable\n",
                stderr);
            break;
        case exit_code::loader_failure:
            std::fprintf(stderr,
                         "brontal: nothing was programmed; if the line above is wrong, check the three load files: "
                         "brontal-check %s %s %s\n",
                         state.file_slots[0].data(), state.file_slots[1].data(), state.file_slots[2].data());
            break;
        // Codes without a case here, update_complete among them, print only the power advice
        // above.
        default:
            break;
    }
}

// The order is advice first, then the record is closed with the same code as an int, then the
// process exits with that code as its status.
void finish(exit_code code) {
    advise_after_failure(code);
    record::finish(static_cast<int>(code));
    platform::exit_process(static_cast<int>(code));
}

}  // namespace driver
