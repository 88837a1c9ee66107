/*
 * Prints the end-of-run table on standard output and picks the station's exit status.
 * print_summary sizes the label column to the longest label, then writes a row per device: result,
 * phase, exit code, elapsed time, lines accepted of the total, retries and port. Under the row
 * comes an indented cause for a failed device, or the advice for any other device that has some.
 * exit_status reads only run.interrupted and each device's result.
 */
#include "summary.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace station {

namespace {

// Truncates to whole seconds, shown as minutes:seconds; e.g. 125.7 gives "2:05". Minutes are not
// folded into hours.
std::string clock_text(double seconds) {
    const long whole = static_cast<long>(seconds);
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%ld:%02ld", whole / 60, whole % 60);
    return text.data();
}

}  // namespace

void print_summary(const station_run& run) {
    // At least the width of the heading "LABEL".
    int label_width = 5;
    for (const device_run& device : run.devices) {
        label_width = std::max(label_width, static_cast<int>(device_label(device).size()));
    }
    std::printf("\n%-*s %-16s %-13s %4s %6s %13s %7s  %s\n", label_width, "LABEL", "RESULT", "PHASE", "EXIT", "TIME",
                "LINES", "RETRIES", "PORT");
    std::size_t done = 0;
    for (const device_run& device : run.devices) {
        if (device.result == outcome::done) ++done;
        const std::string exit_text = device.exit_code >= 0 ? std::to_string(device.exit_code) : "-";
        // A device that never started has start_ms 0 and shows 0:00.
        const double seconds =
            device.start_ms == 0 ? 0.0 : static_cast<double>(device.end_ms - device.start_ms) / 1000.0;
        const std::string result = outcome_symbol(device.result) + " " + outcome_name(device.result);
        const std::string lines =
            std::to_string(lines_accepted(device)) + "/" + std::to_string(lines_total(run, device));
        std::printf("%-*s %-16s %-13s %4s %6s %13s %7u  %s\n", label_width, device_label(device).c_str(),
                    result.c_str(), device.result == outcome::not_started ? "" : phase_name(device.state).c_str(),
                    exit_text.c_str(), clock_text(seconds).c_str(), lines.c_str(), device.state.retries,
                    visible_text(device.task.port).c_str());
        // The first non-empty of brontal's hints, its classic message and the start error is the
        // cause.
        std::string cause = device.result == outcome::failed ? hint_summary(device) : "";
        if (cause.empty() && device.result == outcome::failed) cause = classic_failure(device);
        if (cause.empty() && device.result == outcome::failed) cause = device.start_error;
        if (!cause.empty()) std::printf("    %s\n", visible_text(cause).c_str());
        const std::string advice = device_advice(device);
        // A failed device gets only its cause line, never the advice.
        if (!advice.empty() && device.result != outcome::failed) std::printf("    %s\n", advice.c_str());
    }
    std::printf("%zu of %zu updates done; logs, records and reports in %s\n", done, run.devices.size(),
                visible_text(run.out_folder).c_str());
}

int exit_status(const station_run& run) {
    if (run.interrupted) return exit_interrupted;
    const bool all_done = std::all_of(run.devices.begin(), run.devices.end(),
                                      [](const device_run& device) { return device.result == outcome::done; });
    // With no devices all_of is true, so an empty run gives exit_all_done.
    return all_done ? exit_all_done : exit_some_failed;
}

}  // namespace station
