// Before any port is touched: every load file read through the transfer's own
// line reader, as brontal will read it, and every port resolved, so that a
// file brontal would refuse or a port given twice stops the station at once
// rather than one device after its scrub.

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "file_transfer.h"
#include "load_lines.h"
#include "platform.h"
#include "station_run.h"
#include "station_system.h"

namespace station {

namespace {

void check_file(load_file& file) {
    std::array<char, transfer::file_name_size> slot{};
    std::strncpy(slot.data(), file.name.c_str(), slot.size() - 1);  // as brontal keeps the name
    if (file.name.size() >= slot.size()) {
        // Appended: GCC 12 on armhf takes "..." + std::string for an overlapping copy.
        file.problem = "longer than ";
        file.problem += std::to_string(slot.size() - 1);
        file.problem += " characters: brontal would cut the name";
        return;
    }
    std::array<char, transfer::full_path_size> full{};
    if (!platform::full_path(full.data(), full.size(), slot.data())) {
        file.problem = "bad path: its full path does not fit " + std::to_string(full.size()) + " bytes";
        return;
    }
    platform::error_code error = 0;
    std::FILE* opened = platform::open_for_reading(full.data(), error);
    if (opened == nullptr) {
        file.problem = platform::file_error_text(error);
        return;
    }
    std::array<char, transfer::line_size> line_buffer{};
    transfer::load_reader reader = transfer::open_reader(opened, line_buffer);
    for (;;) {
        const transfer::line_read read = transfer::next_line(reader);
        if (read == transfer::line_read::end) break;
        if (read == transfer::line_read::line) {
            ++file.lines;
            continue;
        }
        const std::string line = "line " + std::to_string(file.lines + 1);
        if (read == transfer::line_read::too_long) {
            file.problem = line + " is longer than ";
            file.problem += std::to_string(transfer::max_line_content);
            file.problem += " bytes";
        }
        if (read == transfer::line_read::holds_nul) file.problem = line + " holds a NUL byte";
        if (read == transfer::line_read::read_error)
            file.problem = platform::file_error_text(transfer::reader_error(reader));
        if (file.problem.empty()) file.problem = "cannot be read";
        break;
    }
    std::fclose(opened);
    if (!file.problem.empty()) return;
    // The digest is of the bytes as they are now; brontal checks that they
    // stay so while it sends them.
    opened = platform::open_for_reading(full.data(), error);
    if (opened == nullptr) {
        file.problem = platform::file_error_text(error);
        return;
    }
    sha256 hash;
    std::array<std::uint8_t, 32768> chunk{};
    for (;;) {
        const std::size_t n = platform::read_chunk(opened, chunk.data(), chunk.size(), error);
        if (n == 0) break;
        sha256_add(hash, chunk.data(), n);
    }
    std::fclose(opened);
    if (error != 0) {
        file.problem = platform::file_error_text(error);
        return;
    }
    file.full_path = full.data();
    file.bytes = hash.state.total_bytes;
    file.sha256 = sha256_hex(hash);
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
