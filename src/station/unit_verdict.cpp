#include "unit_verdict.h"

#include <array>

namespace station::line {

namespace {

// What the device is left in, by brontal's exit code.
struct exit_meaning {
    int code;
    const char* cause;
    const char* advice;
};
constexpr std::array<exit_meaning, 7> meanings{{
    {1, "a load file could not be sent", "nothing was programmed: check the load files with brontal-check"},
    {2, "the port could not be opened",
     "check the adapter and that nothing else holds the port, then fit the unit again"},
    {3, "no device answered", "check the unit's power and cable, cycle its power, then fit it again"},
    {4, "the console could not be activated", "cycle the unit's power, then fit it again"},
    {5, "programming failure", "cycle the unit's power, then fit it again; set it aside if it fails twice"},
    {6, "lost connection during the transfer", "cycle the unit's power, then fit it again"},
    {7, "a load line was rejected", "cycle the unit's power, then fit it again; set it aside if it fails twice"},
}};

// The first line brontal's standard error starts with "brontal: ", without it.
std::string first_hint(const std::string& err) {
    const std::string hints = hint_lines(err);
    const std::string line = hints.substr(0, hints.find('\n'));
    constexpr std::string_view prefix = "brontal: ";
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
}

}  // namespace

unit_result judge_unit(const unit_end& end) {
    unit_result result;
    const bool programming = end.state != nullptr && end.state->programming_started;
    const bool end_not_seen = end.err.find("its end was not seen") != std::string::npos;
    if (end.exit_code == 0 && !end_not_seen) {
        result.passed = true;
        return result;
    }
    if (!end.start_error.empty()) {
        result.cause = "brontal did not start: " + end.start_error;
        result.advice = "nothing was sent to the unit: fit it again once brontal runs";
        return result;
    }
    if (end.exit_code == 0) {
        result.cause = "programming went on, but its end was not seen";
        result.advice = "keep the unit's power on for a minute more, then fit it again to update it once more";
    } else if (end.exit_code < 0 || end.interrupted) {
        result.interrupted = end.interrupted;
        result.cause = end.interrupted ? "interrupted when the station stopped" : "brontal ended without an exit code";
        result.advice = programming
                            ? "programming had started: keep its power on until it is silent, then update it again"
                            : "nothing was programmed: cycle its power, then update it again";
    } else {
        result.cause = "brontal ended with exit " + std::to_string(end.exit_code);
        result.advice = "cycle the unit's power, then fit it again";
        for (const exit_meaning& meaning : meanings) {
            if (meaning.code != end.exit_code) continue;
            result.cause = std::string(meaning.cause) + " (exit " + std::to_string(end.exit_code) + ")";
            result.advice = meaning.advice;
        }
        const std::string hint = first_hint(end.err);
        if (!hint.empty()) result.cause += ": " + hint;
    }
    if (end.port_vanished) {
        result.cause = "the port went away during the update; " + result.cause;
        if (!end.interrupted && end.exit_code != 0) result.advice = "fit the unit again, cycling its power first";
    }
    return result;
}

}  // namespace station::line
