// report.json (its schema is station/report.schema.json) and report.xml, in
// the JUnit form that build servers show: one test case a device.

#include <array>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "station_run.h"
#include "station_system.h"

namespace station {

namespace {

// Returns true only when every byte was written and fclose succeeded. fclose flushes the buffer,
// so a write error may first show there.
bool write_file(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

// Converts milliseconds to seconds with three decimals, for example from 1000 to 3500 gives
// "2.500". An end not after the start gives "0.000".
std::string seconds_between(std::int64_t from, std::int64_t to) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.3f", to > from ? static_cast<double>(to - from) / 1000.0 : 0.0);
    return text.data();
}

using json = nlohmann::ordered_json;

// An empty text becomes JSON null rather than "".
json text_or_null(const std::string& text) { return text.empty() ? json() : json(text); }

// 0 ms stands for a time never recorded and becomes null.
json time_value(std::int64_t ms) { return ms == 0 ? json() : json(iso_time(ms)); }

// ordered_json keeps the keys in the order they are written here.
std::string json_report(const station_run& run) {
    json report = {{"format", 1},
                   {"started", time_value(run.start_ms)},
                   {"ended", time_value(run.end_ms)},
                   {"interrupted", run.interrupted},
                   {"devices", json::array()}};
    for (const device_run& device : run.devices) {
        json files = json::array();
        for (std::size_t i = 0; i < 3; ++i) {
            // device.files holds the indices into run.files that preflight assigned. A file shared
            // by several devices is described once there and repeated here for each device.
            const load_file& file = run.files[device.files[i]];
            files.push_back({{"name", file.name},
                             {"path", file.full_path},
                             {"bytes", file.bytes},
                             {"lines", file.lines},
                             {"sha256", file.sha256}});
        }
        // classic_failure comes first; start_error is the fallback, covering a brontal that never
        // started.
        std::string failure = classic_failure(device);
        if (failure.empty()) failure = device.start_error;
        // exit_code below -1 is null, as is a signal of 0.
        report["devices"].push_back({
            {"port", device.task.port},
            {"device", device.device},
            {"label", device.task.label},
            {"switch", device.task.speed_switch},
            {"files", files},
            {"result", outcome_name(device.result)},
            {"symbol", outcome_symbol(device.result)},
            {"last_phase", phase_name(device.state)},
            {"file", device.state.file},
            {"started", time_value(device.start_ms)},
            {"ended", time_value(device.end_ms)},
            {"exit_code", device.exit_code >= 0 ? json(device.exit_code) : json()},
            {"signal", device.signal > 0 ? json(device.signal) : json()},
            {"failure", text_or_null(failure)},
            {"cause", text_or_null(cause_in_words(device))},
            {"hint", text_or_null(hint_lines(device.err))},
            {"lines_sent", lines_accepted(device)},
            {"lines_total", lines_total(run, device)},
            {"retries", device.state.retries},
            {"programming_started", device.state.now == phase::completion_wait},
            {"end_seen", device.result != outcome::end_not_seen},
            {"advice", text_or_null(device_advice(device))},
            {"log", text_or_null(device.log_name)},
            {"record", text_or_null(device.record_name)},
            {"history_id", text_or_null(device.history_id)},
        });
    }
    // A byte that is not UTF-8 (a label in another code page) becomes U+FFFD
    // rather than an unreadable report.
    return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Builds the JUnit XML by hand. Every text that comes from a device or a clock goes through
// xml_text.
std::string xml_report(const station_run& run) {
    std::size_t failures = 0;
    std::size_t skipped = 0;
    for (const device_run& device : run.devices) {
        // Only not_started counts as skipped. Every other result except done counts as a failure,
        // including end_not_seen, interrupted and running.
        if (device.result == outcome::not_started) {
            ++skipped;
        } else if (device.result != outcome::done) {
            ++failures;
        }
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites>\n";
    // tests is the total number of devices. errors is always 0, because each problem is reported
    // as a failure or a skip.
    out += "  <testsuite name=\"brontal-station\" tests=\"" + std::to_string(run.devices.size()) + "\" failures=\"" +
           std::to_string(failures) + "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\" time=\"" +
           seconds_between(run.start_ms, run.end_ms) + "\" timestamp=\"" + xml_text(iso_time(run.start_ms)) + "\">\n";
    for (const device_run& device : run.devices) {
        std::string name = device.task.port;
        if (!device.task.label.empty()) name += " " + device.task.label;
        // The test name is the port, followed by the label when there is one. Its time comes from
        // the device's wall-clock start and end.
        out += "    <testcase classname=\"brontal-station\" name=\"" + xml_text(name) + "\" time=\"" +
               seconds_between(device.start_ms, device.end_ms) + "\">\n";
        if (device.result == outcome::not_started) {
            out += "      <skipped message=\"not started\"/>\n";
        } else if (device.result != outcome::done) {
            // An end not seen is no failure of the update, but nobody may act
            // on the device as on a finished one: it stands out as one.
            std::string message = outcome_symbol(device.result) + " " + outcome_name(device.result);
            std::string failure = classic_failure(device);
            if (failure.empty()) failure = device.start_error;
            if (!failure.empty()) message += ": " + failure;
            // A failed run with a known exit code is typed "exit N", for example "exit 2". Any
            // other result is typed by its outcome name.
            const std::string type = device.result == outcome::failed && device.exit_code >= 0
                                         ? "exit " + std::to_string(device.exit_code)
                                         : outcome_name(device.result);
            // The failure body is brontal's hint lines, then the advice, separated by a newline
            // only when both are present.
            std::string body = hint_lines(device.err);
            const std::string advice = device_advice(device);
            if (!advice.empty()) body += (body.empty() ? "" : "\n") + advice;
            out += "      <failure message=\"" + xml_text(message) + "\" type=\"" + xml_text(type) + "\">" +
                   xml_text(body) + "</failure>\n";
        }
        out += "    </testcase>\n";
    }
    out += "  </testsuite>\n</testsuites>\n";
    return out;
}

}  // namespace

// The && stops early, so report.xml is not written when report.json could not be.
bool write_reports(const station_run& run) {
    return write_file(run.out_folder + "/report.json", json_report(run)) &&
           write_file(run.out_folder + "/report.xml", xml_report(run));
}

}  // namespace station
