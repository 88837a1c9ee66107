/*
 * Shows the updates as they run, either as a table redrawn in place with ANSI escapes when stdout
 * is a terminal tall enough for it, or as one timestamped line per change otherwise. The watcher
 * calls started, progressed and ended all go through say, which marks the table dirty or prints a
 * line. tick paints at a limited rate, and finish paints the table one last time or prints the
 * totals line. table_lines sizes its columns from all devices, so rows stay aligned while counts
 * grow.
 */
#include "screen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "station_system.h"

namespace station {

namespace {

// The table is repainted at most this often, and every second for the clocks.
constexpr double repaint_seconds = 0.25;
// The port column is at least this wide even on a narrow terminal; the cut at the end then trims
// the line.
constexpr std::size_t min_port_width = 8;

// Whole minutes and seconds, for example 125.7 gives "2:05".
std::string clock_text(double seconds) {
    const long whole = static_cast<long>(seconds);
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%ld:%02ld", whole / 60, whole % 60);
    return text.data();
}

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string right(const std::string& text, std::size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// not_started is shown as "waiting"; every other result is shown by its outcome name.
std::string state_text(const device_run& device) {
    const outcome shown = device.result == outcome::not_started ? outcome::not_started : device.result;
    return outcome_symbol(shown) + " " + (shown == outcome::not_started ? "waiting" : outcome_name(shown));
}

std::string lines_text(const station_run& run, const device_run& device) {
    if (device.result == outcome::not_started) return "";
    return std::to_string(lines_accepted(device)) + "/" + std::to_string(lines_total(run, device));
}

// Integer percent, rounded down, for example 150 of 600 lines gives "25%". There is no percent
// before the start or when the total is 0, which would divide by zero.
std::string percent_text(const station_run& run, const device_run& device) {
    const std::uint64_t total = lines_total(run, device);
    if (device.result == outcome::not_started || total == 0) return "";
    return std::to_string(lines_accepted(device) * 100 / total) + "%";
}

// Under a row that needs it: brontal's own cause and next step, or what to do.
std::string note_of(const device_run& device) {
    std::string note;
    if (device.result == outcome::failed) {
        note = hint_summary(device);
        if (note.empty()) note = classic_failure(device);
        if (note.empty()) note = device.start_error;
    } else if (device.result == outcome::end_not_seen || device.result == outcome::interrupted) {
        note = device_advice(device);
    }
    // The four leading spaces indent the note under its row; ended drops three of them.
    return note.empty() ? note : "    " + visible_text(note);
}

// Keeps a line at least one column short of width. A width of 0 or 1, as when the size is unknown,
// leaves it whole.
std::string cut(std::string text, int width) {
    if (width > 1 && text.size() >= static_cast<std::size_t>(width)) text.resize(static_cast<std::size_t>(width) - 1);
    return text;
}

}  // namespace

// Keeps the right end of the port, where the names differ. For example, width 10 gives "..." and
// the last 7 characters; a width of 3 or less gives only the last width characters.
std::string port_cut(const std::string& port, std::size_t width) {
    if (port.size() <= width) return port;
    if (width <= 3) return port.substr(port.size() - width);
    return "..." + port.substr(port.size() - (width - 3));
}

// Totals in a fixed order, leaving out zero counts, for example "3 done, 1 failed, 2 waiting".
std::string running_total(const station_run& run) {
    // Counts are indexed by the outcome's value, so every outcome value must lie from 0 to 5.
    std::array<std::size_t, 6> counts{};
    for (const device_run& device : run.devices) ++counts[static_cast<std::size_t>(device.result)];
    const std::pair<outcome, const char*> order[] = {
        {outcome::done, "done"},       {outcome::end_not_seen, "end not seen"},
        {outcome::failed, "failed"},   {outcome::interrupted, "interrupted"},
        {outcome::running, "running"}, {outcome::not_started, "waiting"}};
    std::string text;
    for (const auto& [which, name] : order) {
        const std::size_t count = counts[static_cast<std::size_t>(which)];
        if (count == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(count) + " " + name;
    }
    return text;
}

std::vector<std::string> table_lines(const station_run& run, int width, std::size_t max_lines, double now) {
    std::size_t label_width = 5;
    std::size_t lines_width = 5;
    std::size_t port_width = 4;
    for (const device_run& device : run.devices) {
        label_width = std::max(label_width, device_label(device).size());
        const std::string total = std::to_string(lines_total(run, device));
        // Room for "accepted/total" at its widest, for example a total of 12345 needs 11.
        lines_width = std::max(lines_width, 2 * total.size() + 1);
        port_width = std::max(port_width, visible_text(device.task.port).size());
    }
    label_width = std::min<std::size_t>(label_width, 24);
    constexpr std::size_t state_width = 16;  // "[!] end not seen"
    constexpr std::size_t phase_width = 13;  // "raising speed"
    constexpr std::size_t percent_width = 4;
    constexpr std::size_t time_width = 5;
    // The 6 is one space between each pair of the seven columns.
    const std::size_t fixed = label_width + state_width + phase_width + lines_width + percent_width + time_width + 6;
    if (width > 0) {
        // The port takes what is left of the line, and is cut from the left.
        const std::size_t room =
            static_cast<std::size_t>(width) > fixed + 1 ? static_cast<std::size_t>(width) - fixed - 1 : 0;
        // For example, width 100 with fixed 79 leaves 20 for the port. The port takes its own
        // width up to that, but never less than min_port_width.
        port_width = std::min(port_width, std::max(room, min_port_width));
    }
    const auto row = [&](const std::string& label, const std::string& state, const std::string& phase_text,
                         const std::string& lines, const std::string& percent, const std::string& time,
                         const std::string& port) {
        return padded(label.substr(0, label_width), label_width) + " " + padded(state, state_width) + " " +
               padded(phase_text, phase_width) + " " + right(lines, lines_width) + " " + right(percent, percent_width) +
               " " + right(time, time_width) + " " + port_cut(port, port_width);
    };
    std::vector<std::string> lines{row("LABEL", "RESULT", "PHASE", "LINES", "", "TIME", "PORT")};
    std::vector<std::string> notes;
    // With max_lines 0 (the height is unknown), each device may have a note. Otherwise notes get
    // what is left after the header, the device rows and the totals line: 29 lines and 10 devices
    // leave 17.
    std::size_t room_for_notes = max_lines == 0 ? run.devices.size() : 0;
    if (max_lines > run.devices.size() + 2) room_for_notes = max_lines - run.devices.size() - 2;
    for (const device_run& device : run.devices) {
        // A running update counts on the monotonic clock; an ended one uses its wall-clock start
        // and end.
        const double elapsed = device.result == outcome::running
                                   ? now - device.started_at
                                   : static_cast<double>(device.end_ms - device.start_ms) / 1000.0;
        lines.push_back(row(device_label(device), state_text(device),
                            device.result == outcome::not_started ? "" : phase_name(device.state),
                            lines_text(run, device), percent_text(run, device),
                            device.result == outcome::not_started ? "" : clock_text(elapsed),
                            visible_text(device.task.port)));
        const std::string note = note_of(device);
        if (!note.empty() && room_for_notes > 0) {
            lines.push_back(note);
            --room_for_notes;
        }
    }
    lines.push_back(running_total(run));
    for (std::string& line : lines) line = cut(line, width);
    return lines;
}

// Table mode needs stdout to be a terminal and every row plus the header and totals to fit below
// its height, unless the height is unknown.
screen::screen(station_run& shown) : run(shown), said(shown.devices.size()) {
    // A table taller than the terminal could not be repainted in place: it
    // scrolls, and the cursor cannot go back above the screen.
    const terminal_size extent = terminal_extent();
    terminal =
        output_is_terminal() && (extent.rows == 0 || run.devices.size() + 2 < static_cast<std::size_t>(extent.rows));
}

void screen::say(const device_run& device, const std::string& what) {
    dirty = true;
    // device.number counts from 1, and said has one entry per device.
    std::string& last = said[static_cast<std::size_t>(device.number - 1)];
    // In table mode, dirty alone brings the change to the screen. In line mode, a text identical
    // to the last one said for that device is not printed again.
    if (terminal || what == last) return;
    last = what;
    std::printf("%s %s %s: %s\n", iso_time(wall_ms()).c_str(), device_label(device).c_str(),
                visible_text(device.task.port).c_str(), what.c_str());
    std::fflush(stdout);
}

void screen::started(const station_run& /*run*/, const device_run& device) { say(device, "started"); }

void screen::progressed(const station_run& /*run*/, const device_run& device) { say(device, phase_name(device.state)); }

// Built by appending: gcc 12 on armhf takes "text" + std::string for an
// overlapping copy (-Wrestrict) when optimising.
void screen::ended(const station_run& /*run*/, const device_run& device) {
    std::string what = outcome_symbol(device.result);
    what += ' ';
    what += outcome_name(device.result);
    if (device.exit_code >= 0) {
        what += " (exit ";
        what += std::to_string(device.exit_code);
        what += ')';
    }
    what += " in ";
    what += phase_name(device.state);
    const std::string note = note_of(device);
    if (!note.empty()) {
        what += ':';
        // Skips three of the note's four indent spaces, leaving one space after the colon.
        what.append(note, 3);
    }
    say(device, what);
}

void screen::tick(const station_run& /*run*/) { paint(false); }

void screen::finish() {
    if (terminal) {
        paint(true);
    } else {
        std::printf("%s\n", running_total(run).c_str());
    }
}

void screen::paint(bool force) {
    if (!terminal) return;
    const double now = seconds_now();
    // Without force, nothing is painted when nothing changed and less than a second has passed,
    // which keeps the clocks ticking. Nothing is painted either within repaint_seconds of the last
    // paint.
    if (!force && (!dirty && now - last_paint < 1.0)) return;
    if (!force && now - last_paint < repaint_seconds) return;
    const terminal_size extent = terminal_extent();
    const std::vector<std::string> lines =
        table_lines(run, extent.columns, extent.rows > 1 ? static_cast<std::size_t>(extent.rows) - 1 : 0, now);
    std::string out;
    // Moves the cursor back up over the previous paint, so the new table overwrites it.
    if (painted_lines > 0) out += "\x1b[" + std::to_string(painted_lines) + "A";
    for (const std::string& line : lines) {
        // Returns to column 0 and clears the line before writing, so a shorter line leaves nothing
        // of the old one.
        out += "\r\x1b[2K";
        out += line;
        out += '\n';
    }
    // A note that went away leaves lines of the last paint below.
    if (lines.size() < painted_lines) out += "\x1b[J";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    painted_lines = lines.size();
    dirty = false;
    last_paint = now;
}

}  // namespace station
