// What the station knows of each update, from its record as brontal writes
// it: the phase, the file and line, each retry, the port's state and how the
// run ended. brontal's standard output is kept only for the reports.

#include <array>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "station_run.h"

namespace station {

namespace {

// A second without a byte in the completion wait: the device is quiet and
// brontal waits for its silence to last.
constexpr double quiet_seconds = 1.0;

// The fields of a record line, split at single spaces.
struct fields {
    std::array<std::string_view, 5> items{};
    std::size_t count = 0;
};

fields split(std::string_view line) {
    fields result;
    while (result.count < result.items.size()) {
        const std::size_t space = line.find(' ');
        result.items[result.count++] = line.substr(0, space);
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return result;
}

template <typename T>
bool number_of(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

void enter_phase(progress& state, std::string_view name) {
    if (name == "wake-up" || name == "activation") state.now = phase::connecting;
    if (name == "speed") state.now = phase::raising_speed;
    if (name == "scrub") state.now = phase::scrubbing;
    if (name == "programming") state.now = phase::programming;
    if (name == "completion-wait") state.now = phase::completion_wait;
    if (name.size() == 6 && name.substr(0, 5) == "file-" && name[5] >= '1' && name[5] <= '3') {
        state.now = phase::file;
        state.file = name[5] - '0';
    }
}

}  // namespace

void take_record_line(progress& state, std::string_view line, double now) {
    const fields f = split(line);
    const std::string_view kind = f.items[0];
    if (kind == "r") {
        state.last_heard_at = now;
        state.device_quiet = false;
    } else if (kind == "phase" && f.count >= 3) {
        enter_phase(state, f.items[2]);
        if (state.now == phase::completion_wait) state.last_heard_at = now;
    } else if (kind == "line" && f.count >= 4) {
        int file = 0;
        std::uint64_t number = 0;
        if (number_of(f.items[2], file) && number_of(f.items[3], number) && file >= 1 && file <= 3) {
            state.accepted[static_cast<std::size_t>(file - 1)] = number;
        }
    } else if (kind == "retry") {
        ++state.retries;
    } else if (kind == "lost") {
        state.port_lost = true;
    } else if (kind == "back") {
        state.port_lost = false;
    } else if (kind == "exit" && f.count >= 3) {
        state.ended = number_of(f.items[2], state.exit_code);
    } else if (kind == "signal" && f.count >= 3) {
        state.ended = number_of(f.items[2], state.signal);
    }
}

void record_follower::poll(progress& state, double now) {
    if (file == nullptr && !path.empty()) file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) {
        std::array<char, 65536> chunk{};
        std::clearerr(file);
        for (std::size_t n = 0; (n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
            pending.append(chunk.data(), n);
            std::size_t start = 0;
            for (std::size_t end = 0; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                take_record_line(state, std::string_view(pending).substr(start, end - start), now);
            }
            pending.erase(0, start);
        }
    }
    if (state.now == phase::completion_wait && !state.device_quiet && now - state.last_heard_at > quiet_seconds) {
        state.device_quiet = true;
    }
}

void record_follower::close() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
}

std::uint64_t lines_accepted(const device_run& device) {
    return device.state.accepted[0] + device.state.accepted[1] + device.state.accepted[2];
}

std::uint64_t lines_total(const station_run& run, const device_run& device) {
    std::uint64_t total = 0;
    for (const std::size_t file : device.files) total += file < run.files.size() ? run.files[file].lines : 0;
    return total;
}

std::string phase_name(const progress& state) {
    switch (state.now) {
        case phase::waiting:
            return "waiting";
        case phase::connecting:
            return "connecting";
        case phase::raising_speed:
            return "raising speed";
        case phase::scrubbing:
            return "scrubbing";
        case phase::file:
            return "file " + std::to_string(state.file);
        case phase::programming:
            // The load is ended and programming asked for: not started yet.
            return "load end";
        case phase::completion_wait:
            // "Please wait" is out: the device programs itself, and brontal
            // waits for its silence to last.
            return state.device_quiet ? "silence wait" : "programming";
    }
    return "?";
}

std::string outcome_name(outcome result) {
    switch (result) {
        case outcome::not_started:
            return "not started";
        case outcome::running:
            return "running";
        case outcome::done:
            return "done";
        case outcome::end_not_seen:
            return "end not seen";
        case outcome::failed:
            return "failed";
        case outcome::interrupted:
            return "interrupted";
    }
    return "?";
}

std::string outcome_symbol(outcome result) {
    switch (result) {
        case outcome::not_started:
            return "[ ]";
        case outcome::running:
            return "[>]";
        case outcome::done:
            return "[+]";
        case outcome::end_not_seen:
            return "[!]";
        case outcome::failed:
            return "[x]";
        case outcome::interrupted:
            return "[-]";
    }
    return "[?]";
}

std::string device_label(const device_run& device) {
    return device.task.label.empty() ? "slot " + std::to_string(device.number) : visible_text(device.task.label);
}

std::string device_advice(const device_run& device) {
    switch (device.result) {
        case outcome::end_not_seen:
            return "keep its power on for at least 1 minute more before cycling it: the port stopped answering "
                   "while it programmed itself";
        case outcome::interrupted:
            return device.state.now == phase::completion_wait
                       ? "programming had started: keep its power on until it has been silent for several seconds; "
                         "it finishes by itself, no new update needed"
                       : "not programmed: cycle its power and update it again";
        case outcome::failed:
            return "update it again";
        default:
            return "";
    }
}

std::string hint_summary(const device_run& device) {
    std::string summary;
    std::size_t start = 0;
    const std::string hints = hint_lines(device.err);
    while (start < hints.size()) {
        std::size_t end = hints.find('\n', start);
        if (end == std::string::npos) end = hints.size();
        std::string_view line = std::string_view(hints).substr(start, end - start);
        start = end + 1;
        line.remove_prefix(std::string_view("brontal: ").size());
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty() || line.back() == ':') continue;  // a list follows, one entry a line
        if (!summary.empty()) summary += "; ";
        summary += line;
    }
    return summary;
}

std::string classic_failure(const device_run& device) {
    // brontal's failure messages start so; the device's last bytes may follow.
    std::size_t best = std::string::npos;
    for (const std::string_view start :
         {"\n ??", " ??", "\n Programming failure", "Bad argument", "Bad switch", "\n bad path"}) {
        const std::size_t at = device.out.find(start);
        if (at < best) best = at;
    }
    if (best == std::string::npos) return "";
    std::string_view message = std::string_view(device.out).substr(best);
    while (!message.empty() && (message.front() == '\n' || message.front() == ' ')) message.remove_prefix(1);
    message = message.substr(0, message.find_first_of("\r\n"));
    while (!message.empty() && message.back() == ' ') message.remove_suffix(1);
    return std::string(message);
}

}  // namespace station
