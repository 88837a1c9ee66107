// What the station knows of each update, from its record as brontal writes
// it: the phase, the file and line, each retry, the port's state and how the
// run ended. brontal's standard output is kept only for the reports.

#include <array>
#include <cstdio>
#include <numeric>
#include <string>
#include <string_view>

#include "record_format.h"
#include "station_run.h"

namespace station {

namespace {

// A second without a byte in the completion wait: the device is quiet and
// brontal waits for its silence to last.
constexpr double quiet_seconds = 1.0;

// Maps brontal's record phases onto the station's coarser ones: wake_up and activation both show
// as connecting, and the three file phases share one file phase whose number
// record_format::file_of puts in state.file. A value not listed leaves state.now as it was.
void enter_phase(progress& state, record_format::phase entered) {
    using record_format::phase;
    switch (entered) {
        case phase::wake_up:
        case phase::activation:
            state.now = station::phase::connecting;
            break;
        case phase::speed:
            state.now = station::phase::raising_speed;
            break;
        case phase::scrub:
            state.now = station::phase::scrubbing;
            break;
        case phase::file_1:
        case phase::file_2:
        case phase::file_3:
            state.now = station::phase::file;
            state.file = record_format::file_of(entered);
            break;
        case phase::programming:
            state.now = station::phase::programming;
            break;
        case phase::completion_wait:
            state.now = station::phase::completion_wait;
            break;
    }
}

}  // namespace

// Feeds one complete record line into the progress. A line that parse_event does not return as
// parsed::event is ignored, so a foreign or partial line cannot move the state.
void take_record_line(progress& state, std::string_view line, double now) {
    record_format::event_line event;
    if (record_format::parse_event(line, event) != record_format::parsed::event) return;
    using record_format::event;
    switch (event.what) {
        case event::read:
            // A read event restarts the quiet clock: poll measures silence from last_heard_at, so
            // any byte from the device clears device_quiet until quiet_seconds pass again.
            state.last_heard_at = now;
            state.device_quiet = false;
            break;
        case event::phase:
            enter_phase(state, event.entered);
            // Entering the completion wait restarts the quiet clock, so silence is counted from
            // the phase's start. Without this, a long gap in an earlier phase would mark the
            // device quiet the moment the wait began.
            if (state.now == phase::completion_wait) state.last_heard_at = now;
            break;
        case event::line:
            // Only files 1 to 3 have a place in accepted, so a number outside that range is
            // dropped rather than indexing past the array. Each file keeps the latest line
            // reported for it, overwritten, not added.
            if (event.number >= 1 && event.number <= 3) state.accepted[event.number - 1] = event.line;
            break;
        case event::retry:
            ++state.retries;
            break;
        case event::lost:
            state.port_lost = true;
            break;
        case event::back:
            state.port_lost = false;
            break;
        case event::exit:
            state.ended = true;
            // Exit and signal both mark the run ended; the event's number carries the code,
            // narrowed to int.
            state.exit_code = static_cast<int>(event.number);
            break;
        case event::signal:
            state.ended = true;
            state.signal = static_cast<int>(event.number);
            break;
        default:
            break;
    }
}

// Reads what the record has gained since offset, splits it at LF and hands each whole line to
// take_record_line. A last line without its LF waits in pending for the next poll. The file is
// opened lazily, so a record brontal has not created yet is tried again on every poll.
void record_follower::poll(progress& state, double now) {
    if (file == nullptr && !path.empty()) file = std::fopen(path.c_str(), "rb");
    // A seek to where the last read ended drops what the C library knows of
    // the file's end: the Windows runtime reads no further after one without.
    if (file != nullptr && std::fseek(file, offset, SEEK_SET) == 0) {
        std::array<char, 65536> chunk{};
        for (std::size_t n = 0; (n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
            // offset counts every byte read, including those still waiting in pending, so the next
            // seek resumes right after them.
            offset += static_cast<long>(n);
            pending.append(chunk.data(), n);
            std::size_t start = 0;
            // For example, pending "a\nb\nc" gives the lines "a" and "b"; start ends at 4, and the
            // erase keeps "c" for later.
            for (std::size_t end = 0; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                take_record_line(state, std::string_view(pending).substr(start, end - start), now);
            }
            pending.erase(0, start);
        }
    }
    // device_quiet is set only in the completion wait, once more than quiet_seconds have passed
    // since last_heard_at. Last heard at 10.0, a poll at 11.2 sets it; one at exactly 11.0 does
    // not, since the test is strict.
    if (state.now == phase::completion_wait && !state.device_quiet && now - state.last_heard_at > quiet_seconds) {
        state.device_quiet = true;
    }
}

// With file back at null, a later poll reopens path and seeks to the kept offset.
void record_follower::close() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
}

// Sums the three files' latest accepted lines into one count for the screen and the history.
std::uint64_t lines_accepted(const device_run& device) {
    return device.state.accepted[0] + device.state.accepted[1] + device.state.accepted[2];
}

// Adds the line counts of the run's files that this device uses; an index past run.files adds 0
// instead of reading out of range. With device.files {0, 1, 2} and files of 100, 50 and 40 lines,
// the total is 190.
std::uint64_t lines_total(const station_run& run, const device_run& device) {
    return std::accumulate(device.files.begin(), device.files.end(), std::uint64_t{0},
                           [&run](std::uint64_t total, std::size_t file) {
                               return total + (file < run.files.size() ? run.files[file].lines : 0);
                           });
}

// The phase in words, for the screen and the history. The file phase carries its number, and the
// completion wait reads "programming" until device_quiet turns it into "silence wait". "?" is
// returned only for a value outside the listed ones.
std::string phase_name(const progress& state) {
    switch (state.now) {
        case phase::waiting:
            return "waiting";
        case phase::starting:
            return "starting";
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

// Words for each outcome, as reports show them; "?" only for an unlisted value.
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

// A three-character mark for each outcome, so rows line up.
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

// What the operator should do next. For an interrupted update the answer depends on whether the
// completion wait was reached, since from there the device finishes by itself. Done and running
// give an empty string.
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
        case outcome::not_started:
            return "not started: nothing was sent to it; update it";
        default:
            return "";
    }
}

// Joins the lines hint_lines finds in standard error into one text separated by "; ". Each line
// loses the width of the "brontal: " prefix and its leading blanks, and blank lines and lines
// ending in ':' are skipped. For example, "brontal: port busy", "brontal: try:", "brontal:   COM3"
// give "port busy; COM3".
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

// Picks one cause in order of precedence: nothing while not started or running, then the start
// error, then interrupted, then end not seen, then record_format's meaning of the exit code, and
// last the raw signal or exit number.
std::string cause_in_words(const device_run& device) {
    if (device.result == outcome::not_started || device.result == outcome::running) return "";
    if (!device.start_error.empty()) return "did not start: " + device.start_error;
    if (device.result == outcome::interrupted) return "interrupted";
    if (device.result == outcome::end_not_seen) {
        return "update complete, but its end was not seen: the port stopped answering while the device programmed "
               "itself";
    }
    const std::string_view meaning = record_format::exit_meaning(device.exit_code);
    if (!meaning.empty()) return std::string(meaning);
    return device.signal != 0 ? "ended by signal " + std::to_string(device.signal)
                              : "exit " + std::to_string(device.exit_code);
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
