// report.json (its schema is station/report.schema.json) and report.xml, in
// the JUnit form that build servers show: one test case a device.

#include <array>
#include <cstdio>
#include <string>

#include "station_run.h"
#include "station_system.h"

namespace station {

namespace {

std::string json_or_null(const std::string& text) { return text.empty() ? "null" : json_string(text); }

std::string time_or_null(std::int64_t ms) { return ms == 0 ? "null" : json_string(iso_time(ms)); }

bool write_file(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

std::string seconds_between(std::int64_t from, std::int64_t to) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.3f", to > from ? static_cast<double>(to - from) / 1000.0 : 0.0);
    return text.data();
}

std::string json_report(const station_run& run) {
    std::string out = "{\n  \"format\": 1,\n";
    out += "  \"started\": " + time_or_null(run.start_ms) + ",\n";
    out += "  \"ended\": " + time_or_null(run.end_ms) + ",\n";
    out += std::string("  \"interrupted\": ") + (run.interrupted ? "true" : "false") + ",\n";
    out += "  \"devices\": [";
    for (std::size_t d = 0; d < run.devices.size(); ++d) {
        const device_run& device = run.devices[d];
        out += d == 0 ? "\n" : ",\n";
        out += "    {\n";
        out += "      \"port\": " + json_string(device.task.port) + ",\n";
        out += "      \"device\": " + json_string(device.device) + ",\n";
        out += "      \"label\": " + json_string(device.task.label) + ",\n";
        out += "      \"switch\": " + json_string(device.task.speed_switch) + ",\n";
        out += "      \"files\": [";
        for (std::size_t i = 0; i < 3; ++i) {
            const load_file& file = run.files[device.files[i]];
            out += i == 0 ? "\n" : ",\n";
            out += "        {\"name\": " + json_string(file.name) + ", \"path\": " + json_string(file.full_path) +
                   ", \"bytes\": " + std::to_string(file.bytes) + ", \"lines\": " + std::to_string(file.lines) +
                   ", \"sha256\": " + json_string(file.sha256) + "}";
        }
        out += "\n      ],\n";
        out += "      \"result\": " + json_string(outcome_name(device.result)) + ",\n";
        out += "      \"symbol\": " + json_string(outcome_symbol(device.result)) + ",\n";
        out += "      \"last_phase\": " + json_string(phase_name(device.state)) + ",\n";
        out += "      \"file\": " + std::to_string(device.state.file) + ",\n";
        out += "      \"started\": " + time_or_null(device.start_ms) + ",\n";
        out += "      \"ended\": " + time_or_null(device.end_ms) + ",\n";
        out += "      \"exit_code\": " + (device.exit_code >= 0 ? std::to_string(device.exit_code) : "null") + ",\n";
        out += "      \"signal\": " + (device.signal > 0 ? std::to_string(device.signal) : "null") + ",\n";
        std::string failure = classic_failure(device);
        if (failure.empty()) failure = device.start_error;
        out += "      \"failure\": " + json_or_null(failure) + ",\n";
        out += "      \"hint\": " + json_or_null(hint_lines(device.err)) + ",\n";
        out += "      \"lines_sent\": " + std::to_string(lines_accepted(device)) + ",\n";
        out += "      \"lines_total\": " + std::to_string(lines_total(run, device)) + ",\n";
        out += "      \"retries\": " + std::to_string(device.state.retries) + ",\n";
        out += std::string("      \"programming_started\": ") +
               (device.state.now == phase::completion_wait ? "true" : "false") + ",\n";
        out +=
            std::string("      \"end_seen\": ") + (device.result == outcome::end_not_seen ? "false" : "true") + ",\n";
        out += "      \"advice\": " + json_or_null(device_advice(device)) + ",\n";
        out += "      \"log\": " + json_or_null(device.log_name) + ",\n";
        out += "      \"record\": " + json_or_null(device.record_name) + "\n";
        out += "    }";
    }
    out += "\n  ]\n}\n";
    return out;
}

std::string xml_report(const station_run& run) {
    std::size_t failures = 0;
    std::size_t skipped = 0;
    for (const device_run& device : run.devices) {
        if (device.result == outcome::not_started) {
            ++skipped;
        } else if (device.result != outcome::done) {
            ++failures;
        }
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites>\n";
    out += "  <testsuite name=\"brontal-station\" tests=\"" + std::to_string(run.devices.size()) + "\" failures=\"" +
           std::to_string(failures) + "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\" time=\"" +
           seconds_between(run.start_ms, run.end_ms) + "\" timestamp=\"" + xml_text(iso_time(run.start_ms)) + "\">\n";
    for (const device_run& device : run.devices) {
        std::string name = device.task.port;
        if (!device.task.label.empty()) name += " " + device.task.label;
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
            const std::string type = device.result == outcome::failed && device.exit_code >= 0
                                         ? "exit " + std::to_string(device.exit_code)
                                         : outcome_name(device.result);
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

bool write_reports(const station_run& run) {
    return write_file(run.out_folder + "/report.json", json_report(run)) &&
           write_file(run.out_folder + "/report.xml", xml_report(run));
}

}  // namespace station
