// What brontal's output tells about an update: its phase from standard output
// as brontal prints it, where a failure happened from standard error.

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "station.h"

namespace station {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Phases entered are noted in order: one piece of output may pass several.
void set_phase(progress& state, phase next, std::vector<std::string>& entered) {
    if (state.now == next && next != phase::file) return;
    state.now = next;
    entered.push_back(phase_name(state));
}

// "  85.3% ": the progress mark brontal prints every 256 lines.
bool read_percent(std::string_view text, double& percent) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) != 0 || text[i] == '.')) ++i;
    if (i == start || text.substr(i) != "% ") return false;
    percent = std::strtod(std::string(text.substr(start, i - start)).c_str(), nullptr);
    return true;
}

// The messages of a failure, as brontal starts them.
std::size_t failure_start(std::string_view segment) {
    for (const std::string_view start : {" ??", " Programming failure", "Bad argument", "Bad switch", " bad path"}) {
        const std::size_t at = segment.find(start);
        if (at != std::string_view::npos && (at == 0 || start == " ??")) return at;
    }
    return std::string_view::npos;
}

// One piece of output ended by a line end or a CR.
void take_segment(progress& state, std::string_view segment, std::vector<std::string>& entered) {
    if (!state.failure.empty()) return;  // what follows is the device's last words
    if (starts_with(segment, "retry")) ++state.retries;
    const std::size_t failure = failure_start(segment);
    if (failure != std::string_view::npos) {
        std::string_view message = segment.substr(failure);
        while (!message.empty() && (message.front() == ' ')) message.remove_prefix(1);
        while (!message.empty() && (message.back() == ' ')) message.remove_suffix(1);
        state.failure = std::string(message);
        return;
    }
    // " forcing 57600 baud " and " using 57600 baud" share a line.
    if (starts_with(segment, " forcing 57600 baud")) set_phase(state, phase::raising_speed, entered);
    if (segment.find(" using ") != std::string_view::npos && segment.ends_with(" baud") && state.files_finished == 0 &&
        state.now != phase::file) {
        set_phase(state, phase::scrubbing, entered);
    } else if (starts_with(segment, "Load file: ")) {
        state.file_number = state.files_finished + 1;
        state.percent = 0.0;
        state.marks = 0;
        set_phase(state, phase::file, entered);
    } else if (starts_with(segment, "Actual load time:")) {
        ++state.files_finished;
        state.percent = 100.0;
        if (state.files_finished == 3) set_phase(state, phase::programming, entered);
    } else if (starts_with(segment, " Please wait. Do not interrupt power")) {
        state.programming_started = true;
        set_phase(state, phase::programming, entered);
    } else if (read_percent(segment, state.percent) && !state.mark_counted) {
        ++state.marks;
    }
}

// A piece not ended yet that already says something: the speed change waits
// 2 s after its first words, a progress mark and the last message have no end.
void take_unfinished(progress& state, std::vector<std::string>& entered) {
    if (!state.failure.empty()) return;
    const std::string_view text = state.pending;
    if (starts_with(text, " forcing 57600 baud")) set_phase(state, phase::raising_speed, entered);
    if (starts_with(text, " Update complete.")) set_phase(state, phase::done, entered);
}

}  // namespace

std::vector<std::string> take_output(progress& state, std::string_view text) {
    std::vector<std::string> entered;
    if (state.now == phase::waiting) set_phase(state, phase::connecting, entered);
    if (state.now == phase::waiting_for_silence && state.failure.empty()) {
        set_phase(state, phase::programming, entered);
    }
    for (const char c : text) {
        if (c != '\n' && c != '\r') {
            state.pending += c;
            continue;
        }
        take_segment(state, state.pending, entered);
        state.pending.clear();
        state.mark_counted = false;
    }
    // A progress mark stands alone until the next one: count it as it comes.
    if (!state.mark_counted && state.failure.empty() && read_percent(state.pending, state.percent)) {
        ++state.marks;
        state.mark_counted = true;
    }
    take_unfinished(state, entered);
    return entered;
}

bool note_quiet(progress& state) {
    if (state.now != phase::programming || !state.programming_started) return false;
    state.now = phase::waiting_for_silence;
    return true;
}

std::string phase_name(const progress& state) {
    switch (state.now) {
        case phase::waiting:
            return "waiting";
        case phase::connecting:
            return "connecting";
        case phase::raising_speed:
            return "raising the speed";
        case phase::scrubbing:
            return "scrubbing";
        case phase::file:
            return "file " + std::to_string(state.file_number);
        case phase::programming:
            return "programming";
        case phase::waiting_for_silence:
            return "waiting for silence";
        case phase::done:
            return "done";
        case phase::failed:
            return "failed";
    }
    return "?";
}

std::string hint_lines(const std::string& err) {
    std::string hints;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        const std::string_view line = std::string_view(err).substr(start, end - start);
        if (starts_with(line, "brontal: ")) {
            if (!hints.empty()) hints += '\n';
            hints += line;
        }
        start = end + 1;
    }
    return hints;
}

std::uint64_t failed_line(const std::string& err) {
    std::size_t best = std::string::npos;
    for (const char* what : {" was not accepted: ", " got no prompt, "}) {
        const std::size_t at = err.rfind(what);
        if (at != std::string::npos && (best == std::string::npos || at > best)) best = at;
    }
    if (best == std::string::npos) return 0;
    std::size_t digits = best;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(err[digits - 1])) != 0) --digits;
    if (digits == best || digits < 7 || err.compare(digits - 7, 7, ", line ") != 0) return 0;
    return std::strtoull(err.c_str() + digits, nullptr, 10);
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte >= 0x7f) {
            // Not necessarily UTF-8: the device's bytes are shown as bytes.
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\u%04x", static_cast<unsigned>(byte));
            out += escaped.data();
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string xml_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // XML 1.0 has no place for most control bytes, nor bytes that
                // are not UTF-8: each becomes a question mark.
                if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte >= 0x7f) {
                    out += '?';
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace station
