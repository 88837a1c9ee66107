// Before any port is touched: every load file inspected as brontal-check
// inspects it, and every port resolved, so that a file brontal would refuse
// or the device would reject, or a port given twice, stops the station at
// once rather than every device after its scrub.

#include <map>
#include <string>
#include <vector>

#include "file_transfer.h"
#include "load_file_scan.h"
#include "load_lines.h"
#include "platform.h"
#include "station_run.h"
#include "station_system.h"

namespace station {

namespace {

// The file through the same scan as brontal-check: a file it refuses
// is refused here, before a port is touched.
void check_file(load_file& file) {
    static transfer::file_scan scan;
    transfer::scan_load_file(file.name.c_str(), scan);
    file.full_path = scan.full_path.data();
    file.lines = scan.lines;
    file.bytes = scan.bytes;
    const std::string line = "line " + std::to_string(scan.problem_line);
    switch (scan.problem) {
        case transfer::file_problem::bad_path:
            file.problem =
                "bad path: its full path does not fit " + std::to_string(transfer::full_path_size) + " bytes";
            return;
        case transfer::file_problem::cannot_open:
        case transfer::file_problem::read_error:
            file.problem = platform::file_error_text(scan.error);
            return;
        case transfer::file_problem::long_line:
            file.problem = line + " is longer than " + std::to_string(transfer::max_line_content) + " bytes";
            return;
        case transfer::file_problem::nul_line:
            file.problem = line + " holds a NUL byte";
            return;
        case transfer::file_problem::none:
            break;
    }
    if (scan.bad_checksums > 0) {
        // The device would reject the line, and every device would stop there.
        file.problem = "line " + std::to_string(scan.first_bad_checksum) + ": bad record checksum";
        if (scan.bad_checksums > 1) file.problem += " (and " + std::to_string(scan.bad_checksums - 1) + " more)";
        file.problem += "; brontal-check lists them";
        return;
    }
    if (scan.hashed) file.sha256 = sha256::hex(scan.digest).data();
}

std::string origin(const job& task) {
    return task.manifest_line > 0 ? "manifest line " + std::to_string(task.manifest_line) + ": " : "";
}

}  // namespace

bool preflight(station_run& run, std::vector<std::string>& problems) {
    std::map<std::string, std::size_t> by_name;
    std::map<std::string, std::size_t> by_identity;
    for (device_run& device : run.devices) {
        const job& task = device.task;
        std::string error;
        if (!task.speed_switch.empty() && !valid_switch(task.speed_switch)) {
            problems.push_back(origin(task) + "bad switch " + task.speed_switch);
        }
        if (!resolve_port(task.port, device.device, device.identity, error)) {
            problems.push_back(origin(task) + error);
        } else {
            const auto [at, fresh] = by_identity.emplace(device.identity, &device - run.devices.data());
            if (!fresh) {
                const job& first = run.devices[at->second].task;
                const std::string where =
                    first.manifest_line > 0 ? " on line " + std::to_string(first.manifest_line) : std::string();
                problems.push_back(origin(task) + "port " + task.port + " names the same device as port " + first.port +
                                   where + ": a port takes one update at a time");
            }
        }
        for (std::size_t i = 0; i < 3; ++i) {
            const auto [at, fresh] = by_name.emplace(task.files[i], run.files.size());
            if (fresh) {
                load_file file;
                file.name = task.files[i];
                check_file(file);
                if (!file.problem.empty()) {
                    problems.push_back(origin(task) + "file " + std::to_string(i + 1) + ", " + file.name + ": " +
                                       file.problem);
                }
                run.files.push_back(file);
            }
            device.files[i] = at->second;
        }
    }
    return problems.empty();
}

}  // namespace station
