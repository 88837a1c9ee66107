/*
 * Turns a finished line-mode update into the unit's verdict. A done outcome passes with its
 * elapsed milliseconds. Any other outcome also carries the advice and one cause in words.
 */
#include "unit_verdict.h"

namespace station::line {

unit_result judge_unit(const device_run& device, bool port_vanished) {
    unit_result result;
    result.passed = device.result == outcome::done;
    result.interrupted = device.result == outcome::interrupted;
    // Taken for every outcome, failures included.
    result.ms = device.end_ms - device.start_ms;
    if (result.passed) return result;
    result.advice = device_advice(device);
    switch (device.result) {
        case outcome::end_not_seen:
            result.cause = "its end was not seen: the port stopped answering while it programmed itself";
            break;
        case outcome::interrupted:
            result.cause = "interrupted when the station stopped";
            break;
        default:
            // brontal's own hints say what went wrong and what it left the
            // device in; the classic message where it gave none.
            result.cause = hint_summary(device);
            if (result.cause.empty()) result.cause = classic_failure(device);
            if (result.cause.empty()) result.cause = device.start_error;
            // E.g. exit 4 with the hint "x" gives "exit 4: x"; exit 4 with no text gives "exit 4".
            if (device.exit_code > 0) {
                const std::string code = "exit " + std::to_string(device.exit_code);
                result.cause = result.cause.empty() ? code : code + ": " + result.cause;
            }
            // Reached when the exit code is 0 or -1 and no text was found.
            if (result.cause.empty()) result.cause = "brontal ended without an exit code";
            break;
    }
    // Put before the cause of every outcome that did not pass.
    if (port_vanished) result.cause = "the port went away during the update; " + result.cause;
    return result;
}

}  // namespace station::line
