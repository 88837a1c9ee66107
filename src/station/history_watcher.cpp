/*
 * Keeps one history row for each device of a batch and hands it to the station_history store at
 * three moments. started builds a fresh row with the port, adapter, files and their hashes, record
 * path and total lines, and store.start gives the row its id. progressed refreshes the phase,
 * file, lines and retries. ended adds the stored result, exit code, cause text and the record
 * file's SHA-256 before store.finish. Rows are found by the device's position in run.devices, and
 * each start and end also sets the slot's state in the store to running or idle.
 */
#include "history_watcher.h"

#include <cstdio>
#include <filesystem>

#include "platform.h"
#include "sha256.h"

namespace station {

namespace {

std::string full_path(const std::string& path) {
    // If absolute fails, the path is kept as given, so the row still names the record.
    std::error_code failed;
    const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
    return failed ? path : absolute.lexically_normal().string();
}

// The record's hash names the very bytes a later reader finds there.
std::string file_sha256(const std::string& path) {
    // Hashes in 64 KiB chunks. A file that cannot be opened, or a read error, gives an empty
    // string rather than the hash of part of the file.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "";
    sha256::state state;
    sha256::begin(state);
    std::array<std::uint8_t, 65536> chunk{};
    for (std::size_t n = 0; (n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
        sha256::add(state, chunk.data(), n);
    }
    const bool read_whole = std::ferror(file) == 0;
    std::fclose(file);
    if (!read_whole) return "";
    return sha256::hex(sha256::end(state)).data();
}

// The cause in words: why it did not start, brontal's failure message, and
// its hints or the advice after it.
std::string cause(const device_run& device) {
    // Starts from the start error, or else brontal's failure message. The hint summary and the
    // advice are each appended with "; " only when the text does not already contain them.
    std::string text = device.start_error.empty() ? classic_failure(device) : device.start_error;
    for (const std::string& more : {hint_summary(device), device_advice(device)}) {
        if (!more.empty() && text.find(more) == std::string::npos) text += (text.empty() ? "" : "; ") + more;
    }
    return text;
}

// The adapter's stable name, or its USB serial, as the port listing knows it.
std::string adapter_of(const device_run& device) {
    // A stable name given as the port names the adapter itself.
    if (device.task.port.find("/by-id/") != std::string::npos) return device.task.port;
    // The port listing is taken on the first call and reused for every later device.
    static platform::serial_port_list ports;
    static bool listed = false;
    if (!listed) {
        platform::list_serial_ports(ports);
        listed = true;
    }
    for (std::size_t i = 0; i < ports.count; ++i) {
        const platform::serial_port_info& info = ports.ports[i];
        const std::string name = info.device.data();
        // A match is the listed name itself or a device path ending in a backslash and that name,
        // so a device such as \\.\COM3 matches the listed COM3.
        const bool same =
            !name.empty() &&
            (device.device == name || (device.device.size() > name.size() && device.device.ends_with("\\" + name)));
        if (!same) continue;
        if (info.stable_name[0] != '\0') return info.stable_name.data();
        return info.serial_number.data();
    }
    return "";
}

}  // namespace

// Maps outcomes to the history's words. running and not_started are both stored as "running", and
// failed falls through to "failed" together with any unlisted value.
std::string stored_result(outcome result) {
    switch (result) {
        case outcome::done:
            return "done";
        case outcome::end_not_seen:
            return "end_not_seen";
        case outcome::interrupted:
            return "interrupted";
        case outcome::running:
        case outcome::not_started:
            return "running";
        case outcome::failed:
            break;
    }
    return "failed";
}

std::string slot_name(const device_run& device) {
    return device.task.label.empty() ? device.task.port : device.task.label;
}

// Grows rows to the batch's size on each call, then indexes by pointer difference, so device must
// be an element of run.devices.
history::update& station::history_watcher::row_of(const station_run& run, const device_run& device) {
    rows.resize(run.devices.size());
    return rows[static_cast<std::size_t>(&device - run.devices.data())];
}

void history_watcher::started(const station_run& run, const device_run& device) {
    history::update& row = row_of(run, device);
    // A row of its own for each update, also when a device (a slot of line
    // mode) runs again.
    row = history::update{};
    row.slot = device.task.label;
    row.unit = device.unit;
    row.port = device.task.port;
    row.adapter = adapter_of(device);
    row.speed = device.task.speed_switch;
    for (std::size_t i = 0; i < 3; ++i) {
        row.files[i] = run.files[device.files[i]].full_path;
        row.file_sha256[i] = run.files[device.files[i]].sha256;
    }
    row.record = device.record.path.empty() ? "" : full_path(device.record.path);
    row.lines_total = static_cast<std::int64_t>(lines_total(run, device));
    row.phase = phase_name(device.state);
    // store.start returns the row's id, which is kept with the slot marked running.
    const std::string id = store.start(row);
    store.slot(slot_name(device), device.task.port, "running", id);
}

void history_watcher::progressed(const station_run& run, const device_run& device) {
    history::update& row = row_of(run, device);
    row.phase = phase_name(device.state);
    row.current_file = device.state.file;
    row.lines = static_cast<std::int64_t>(lines_accepted(device));
    row.retries = device.state.retries;
    store.progress(row);
}

void history_watcher::ended(const station_run& run, const device_run& device) {
    history::update& row = row_of(run, device);
    row.phase = phase_name(device.state);
    row.current_file = device.state.file;
    row.lines = static_cast<std::int64_t>(lines_accepted(device));
    row.retries = device.state.retries;
    row.result = stored_result(device.result);
    // The exit code is copied only when it is not negative; otherwise the row keeps its default.
    if (device.exit_code >= 0) row.exit_code = device.exit_code;
    row.message = cause(device);
    // The record is hashed at the end, after brontal has stopped writing it.
    if (!row.record.empty()) row.record_sha256 = file_sha256(row.record);
    store.finish(row);
    store.slot(slot_name(device), device.task.port, "idle", row.id);
}

// One entry per device in run.devices. A device beyond the rows made so far gets an empty id.
std::vector<std::string> history_watcher::ids(const station_run& run) const {
    std::vector<std::string> found(run.devices.size());
    for (std::size_t i = 0; i < rows.size() && i < found.size(); ++i) found[i] = rows[i].id;
    return found;
}

}  // namespace station
