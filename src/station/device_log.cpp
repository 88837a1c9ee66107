#include "device_log.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "station_system.h"

namespace station {

namespace {

// A line is stamped when it ends and written at once: the log's lines are in
// the order their last bytes came, whichever stream they came on.
void write_line(device_run& device, std::size_t stream, std::string_view line) {
    if (device.log == nullptr) return;
    const std::string shown = visible_text(line);
    std::fprintf(device.log, "%s %s %s\n", iso_time(wall_ms()).c_str(), stream == 0 ? "out" : "err", shown.c_str());
    std::fflush(device.log);
}

}  // namespace

bool open_log(device_run& device, const std::string& folder) {
    device.log = std::fopen((folder + "/" + device.log_name).c_str(), "wb");
    return device.log != nullptr;
}

void log_output(device_run& device, std::size_t stream, const std::string& text) {
    std::string& line = device.log_line[stream];
    for (const char c : text) {
        // brontal's progress marks and the device's answers end with a CR as
        // often as with an LF; a CR LF is one line end.
        if (c == '\n' && stream == 0 && device.log_after_cr) {
            device.log_after_cr = false;
            continue;
        }
        if (stream == 0) device.log_after_cr = c == '\r';
        if (c == '\n' || (c == '\r' && stream == 0)) {
            write_line(device, stream, line);
            line.clear();
            continue;
        }
        line += c;
    }
}

void close_log(device_run& device) {
    for (std::size_t stream = 0; stream < 2; ++stream) {
        if (!device.log_line[stream].empty()) write_line(device, stream, device.log_line[stream]);
        device.log_line[stream].clear();
    }
    if (device.log == nullptr) return;
    std::fprintf(device.log, "%s end exit %d signal %d\n", iso_time(device.end_ms).c_str(), device.exit_code,
                 device.signal);
    std::fclose(device.log);
    device.log = nullptr;
}

}  // namespace station
