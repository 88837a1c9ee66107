// brontal-station --line: each slot watches its port; a unit fitted (the port
// appears and stays), its key, or Enter starts one unchanged brontal on it.
// The result stays on the screen until the slot's next unit starts. One
// thread: the ports, the keys and the children's output are looked at in
// turn, at most poll_ms apart.

#include "line_mode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "key_input.h"
#include "line_screen.h"
#include "line_system.h"
#include "slot_watch.h"
#include "station_run.h"
#include "station_system.h"
#include "unit_verdict.h"

namespace station::line {

namespace {

// The longest sleep of the loop: a port, a key and brontal's output are
// noticed within it.
constexpr int poll_ms = 50;
// The screen is repainted on a change, and every second for the clocks.
constexpr std::int64_t repaint_ms = 1000;
constexpr std::size_t name_limit = 24;
// brontal ends within moments of an interrupt; one still running this long
// after it did not get it.
constexpr std::int64_t insist_ms = 5000;

struct slot_run {
    slot_job given;
    slot_view view;
    device_run update;  // the running update, or the last one
    std::string log_name;
    std::FILE* log = nullptr;
    std::string port_problem;  // told once, until it changes
    std::array<std::string, 2> log_line;
};

struct line_run {
    std::vector<slot_run> slots;
    std::string brontal;
    std::string out_folder;
    std::FILE* events = nullptr;
    std::int64_t start_ms = 0;
    std::size_t updates = 0;
    shift_totals totals;
    std::string pending_serial;
    std::string notice;
    bool terminal = false;
    bool keys = false;
    bool stopping = false;
    bool interrupted_any = false;
    bool dirty = true;
    bool bell_on = false;
    glyphs symbols = glyphs::ascii;
    std::vector<std::int64_t> bells;  // when each BEL is due, monotonic ms
};

std::int64_t now_ms() { return static_cast<std::int64_t>(seconds_now() * 1000.0); }

// One timestamped line: always into events.log, and on standard output
// without a terminal.
void event(line_run& run, const std::string& text) {
    const std::string line = iso_time(wall_ms()) + " " + text + "\n";
    if (run.events != nullptr) {
        std::fputs(line.c_str(), run.events);
        std::fflush(run.events);
    }
    if (!run.terminal) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    run.dirty = true;
}

std::string file_part(const std::string& text) {
    std::string name;
    for (const char c : text) name += std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' ? c : '_';
    return name;
}

void log_line(slot_run& slot, std::size_t stream) {
    if (slot.log == nullptr) return;
    std::fprintf(slot.log, "%s %s %s\n", iso_time(wall_ms()).c_str(), stream == 0 ? "out" : "err",
                 slot.log_line[stream].c_str());
    slot.log_line[stream].clear();
}

struct child_output : output_sink {
    line_run* run = nullptr;
    std::vector<std::size_t> owners;  // slot of each child passed to read_children

    void take(std::size_t index, int stream, const std::string& text) override {
        slot_run& slot = run->slots[owners[index]];
        const std::size_t which = stream == 1 ? 0 : 1;
        for (const char c : text) {
            if (c == '\n') {
                log_line(slot, which);
            } else {
                slot.log_line[which] += c;
            }
        }
        if (stream == 2) {
            slot.update.err += text;
            return;
        }
        if (!take_output(slot.update.state, text).empty()) run->dirty = true;
    }
};

void start_unit(line_run& run, slot_run& slot) {
    unit_started(slot.view.watch);
    slot.view.unit = run.pending_serial;
    run.pending_serial.clear();
    slot.update = device_run{};
    slot.update.task = slot.given.task;
    std::vector<std::string> args{run.brontal, slot.given.task.port};
    args.insert(args.end(), slot.given.task.files.begin(), slot.given.task.files.end());
    if (!slot.given.task.speed_switch.empty()) args.push_back(slot.given.task.speed_switch);
    // The number goes on past the logs of an earlier run into the same folder.
    for (;;) {
        ++run.updates;
        std::array<char, 16> number{};
        std::snprintf(number.data(), number.size(), "%04zu", run.updates);
        slot.log_name = std::string(number.data()) + "-" + file_part(slot.given.name);
        if (!slot.view.unit.empty()) slot.log_name += "-" + file_part(slot.view.unit);
        slot.log_name += ".log";
        const std::string path = run.out_folder + "/" + slot.log_name;
        if (std::FILE* earlier = std::fopen(path.c_str(), "rb")) {
            std::fclose(earlier);
            continue;
        }
        slot.log = std::fopen(path.c_str(), "wb");
        break;
    }
    slot.update.start_ms = wall_ms();
    slot.update.started_at = seconds_now();
    slot.update.result = outcome::running;
    slot.update.state.now = phase::connecting;
    std::string started = "started";
    started += slot.view.unit.empty() ? ", no unit serial" : ", unit " + shown(slot.view.unit);
    event(run, event_text(slot.view, started + ", log " + slot.log_name));
    if (!start_child(args, slot.update.process, slot.update.start_error)) slot.update.result = outcome::failed;
}

void finish_unit(line_run& run, slot_run& slot, int code, int signal) {
    slot.update.end_ms = wall_ms();
    slot.update.exit_code = code;
    slot.update.signal = signal;
    for (std::size_t stream = 0; stream < 2; ++stream) {
        if (!slot.log_line[stream].empty()) log_line(slot, stream);
    }
    if (slot.log != nullptr) {
        std::fprintf(slot.log, "%s end exit %d signal %d\n", iso_time(slot.update.end_ms).c_str(), code, signal);
        std::fclose(slot.log);
        slot.log = nullptr;
    }
    unit_end end;
    end.exit_code = code;
    end.signal = signal;
    end.start_error = slot.update.start_error;
    end.state = &slot.update.state;
    end.err = slot.update.err;
    end.port_vanished = unit_ended(slot.view.watch);
    end.interrupted = run.stopping && code != 0;
    unit_result result = judge_unit(end);
    result.ms = slot.update.end_ms - slot.update.start_ms;
    result.unit = slot.view.unit;
    slot.update.result = result.passed ? outcome::done : result.interrupted ? outcome::interrupted : outcome::failed;
    run.interrupted_any = run.interrupted_any || result.interrupted;
    slot.view.last = result;
    count_unit(run.totals, result);
    event(run, result_event(slot.view, result));
    if (run.terminal && run.bell_on) {
        for (const std::int64_t offset : bell_pattern(result)) run.bells.push_back(now_ms() + offset);
    }
}

// The ports as they are now: an appearance that stays starts the slot; the
// rest is told as an event.
void watch_ports(line_run& run, std::vector<watched_port>& ports, std::int64_t now, std::int64_t settle_ms) {
    look_at_ports(ports);
    for (std::size_t i = 0; i < run.slots.size(); ++i) {
        slot_run& slot = run.slots[i];
        slot_watch& watch = slot.view.watch;
        const slot_state before = watch.state;
        const bool was_present = watch.present;
        const bool first = !watch.seen;
        const bool start = see_port(watch, ports[i].present, now, settle_ms);
        if (first) {
            if (watch.present)
                event(run, event_text(slot.view, "port there at start: waiting for a new unit or its key"));
        } else if (watch.present != was_present) {
            event(run, event_text(slot.view, watch.present ? "port appeared" : "port gone"));
            if (!watch.present && before == slot_state::settling)
                event(run, event_text(slot.view, "port came and went: nothing started"));
        }
        if (before == slot_state::waiting_for_removal && watch.state == slot_state::result_shown)
            event(run, event_text(slot.view, "unit taken off"));
        if (ports[i].problem != slot.port_problem) {
            slot.port_problem = ports[i].problem;
            if (!slot.port_problem.empty())
                event(run, event_text(slot.view, "port there but not usable: " + shown(slot.port_problem)));
        }
        if (start && !run.stopping) start_unit(run, slot);
    }
}

void start_by_key(line_run& run, slot_run& slot) {
    if (can_start_by_key(slot.view.watch)) {
        start_unit(run, slot);
    } else if (slot.view.watch.state != slot_state::running) {
        run.notice = "slot " + slot.given.name + ": its port is not there";
    }
}

void take_keys(line_run& run, key_reader& reader, std::int64_t now) {
    std::vector<key_action> actions;
    for (const char c : keys_typed()) {
        const std::vector<key_action> taken = take_key_byte(reader, static_cast<unsigned char>(c), now);
        actions.insert(actions.end(), taken.begin(), taken.end());
        run.dirty = true;
    }
    const std::vector<key_action> settled = keys_settled(reader, now);
    actions.insert(actions.end(), settled.begin(), settled.end());
    for (const key_action& action : actions) {
        run.dirty = true;
        switch (action.kind) {
            case key_action::slot_key: {
                const auto slot = std::find_if(run.slots.begin(), run.slots.end(),
                                               [&](const slot_run& s) { return s.view.key == action.key; });
                if (slot != run.slots.end() && !run.stopping) start_by_key(run, *slot);
                break;
            }
            case key_action::start_all:
                for (slot_run& slot : run.slots) {
                    if (!run.stopping && can_start_by_key(slot.view.watch)) start_unit(run, slot);
                }
                break;
            case key_action::stop:
                run.stopping = true;
                break;
            case key_action::serial:
                run.pending_serial = action.text;
                run.notice.clear();
                event(run, "unit serial " + shown(action.text) + " scanned: it goes to the next slot that starts");
                break;
            case key_action::refused_serial:
                run.notice = action.text;
                break;
        }
    }
}

void paint(line_run& run, key_reader& reader, bool force) {
    static std::int64_t last = 0;
    const std::int64_t now = now_ms();
    if (!run.terminal || (!force && !run.dirty && now - last < repaint_ms)) return;
    screen_state state;
    state.totals = run.totals;
    state.started = iso_time(run.start_ms).substr(11, 8) + " UTC";
    state.pending_serial = run.pending_serial;
    state.typing_serial = reader.by_hand;
    state.notice = run.notice;
    state.keys = run.keys;
    state.stopping = run.stopping;
    for (slot_run& slot : run.slots) {
        if (slot.view.watch.state == slot_state::running) {
            slot.view.phase = phase_name(slot.update.state);
            if (slot.update.state.now == phase::file && slot.update.state.percent >= 0.0) {
                std::array<char, 16> percent{};
                std::snprintf(percent.data(), percent.size(), " %.0f%%", slot.update.state.percent);
                slot.view.phase += percent.data();
            }
            slot.view.elapsed_ms = static_cast<std::int64_t>((seconds_now() - slot.update.started_at) * 1000.0);
        }
        state.slots.push_back(slot.view);
    }
    const terminal_size extent = terminal_extent();
    std::string out = "\x1b[H";
    for (const screen_line& line : render_screen(state, extent.columns, extent.rows, run.symbols)) {
        std::size_t at = 0;
        for (const auto& [first, last_byte] : line.strong) {
            out +=
                line.text.substr(at, first - at) + "\x1b[1;7m" + line.text.substr(first, last_byte - first) + "\x1b[0m";
            at = last_byte;
        }
        out += line.text.substr(at) + "\x1b[K\r\n";
    }
    out += "\x1b[J";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    run.dirty = false;
    last = now;
}

void ring_bells(line_run& run) {
    const std::int64_t now = now_ms();
    const auto due = std::remove_if(run.bells.begin(), run.bells.end(), [&](std::int64_t at) { return at <= now; });
    if (due == run.bells.end()) return;
    run.bells.erase(due, run.bells.end());
    std::fputc('\a', stdout);
    std::fflush(stdout);
}

// After the screen: each slot's last unit and, for one interrupted, what to do with it.
void print_summary(const line_run& run) {
    const shift_totals& totals = run.totals;
    const unsigned ended = totals.passed + totals.failed;
    std::printf("\n%-24s %-6s %7s  %s\n", "SLOT", "RESULT", "TIME", "UNIT");
    for (const slot_run& slot : run.slots) {
        const slot_view& view = slot.view;
        if (!view.watch.has_result) {
            std::printf("%-24s %-6s\n", shown(view.name).c_str(), "-");
            continue;
        }
        const unit_result& last = view.last;
        std::printf("%-24s %-6s %7s  %s\n", shown(view.name).c_str(), last.passed ? "PASS" : "FAIL",
                    clock_text(last.ms).c_str(), last.unit.empty() ? "-" : shown(last.unit).c_str());
        if (last.passed) continue;
        std::printf("  cause: %s\n  next: %s\n", shown(last.cause).c_str(), shown(last.advice).c_str());
    }
    std::printf("%u passed, %u failed", totals.passed, totals.failed);
    if (totals.interrupted > 0) std::printf(", %u interrupted", totals.interrupted);
    if (ended > 0)
        std::printf(", yield %.1f%%, mean %s a unit", 100.0 * totals.passed / ended,
                    clock_text(totals.unit_ms / ended).c_str());
    std::printf("; logs in %s\n", run.out_folder.c_str());
}

}  // namespace

bool name_slots(const std::vector<job>& jobs, std::vector<slot_job>& slots, std::string& error) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        slot_job slot;
        slot.task = jobs[i];
        const std::size_t equals = slot.task.port.find('=');
        // A device path may hold '=' further on; a name holds no separator.
        if (equals != std::string::npos && slot.task.port.find_first_of("/\\") > equals) {
            slot.name = slot.task.port.substr(0, equals);
            slot.task.port = slot.task.port.substr(equals + 1);
            if (slot.name.empty() || slot.task.port.empty()) {
                error = "slot " + jobs[i].port + ": NAME=PORT needs both";
                return false;
            }
        }
        if (!slot.task.label.empty()) slot.name = slot.task.label;
        if (slot.name.empty()) slot.name = std::to_string(i + 1);
        const bool printable = std::all_of(slot.name.begin(), slot.name.end(), [](char c) {
            return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
        });
        if (!printable || slot.name.size() > name_limit) {
            error = "slot name " + shown(slot.name) + ": up to " + std::to_string(name_limit) +
                    " printable characters without blanks";
            return false;
        }
        const auto same =
            std::find_if(slots.begin(), slots.end(), [&](const slot_job& s) { return s.name == slot.name; });
        if (same != slots.end()) {
            error = "slot name " + slot.name + " is given twice";
            return false;
        }
        slots.push_back(slot);
    }
    return true;
}

int run_line_mode(const line_options& options) {
    line_run run;
    station_run checked;
    for (const slot_job& given : options.slots) {
        device_run device;
        device.task = given.task;
        checked.devices.push_back(device);
    }
    std::vector<std::string> problems;
    const char* brontal_setting = std::getenv("BRONTAL");
    run.brontal =
        brontal_setting != nullptr && brontal_setting[0] != '\0' ? brontal_setting : own_folder() + brontal_name();
    if (std::FILE* probe = std::fopen(run.brontal.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        problems.push_back(run.brontal + ": not found (BRONTAL names another)");
    }
    if (!preflight(checked, problems)) {
        for (const std::string& problem : problems) std::fprintf(stderr, "brontal-station: %s\n", problem.c_str());
        std::fprintf(stderr, "brontal-station: nothing was started\n");
        return exit_nothing_started;
    }
    run.start_ms = wall_ms();
    run.out_folder = options.out;
    if (run.out_folder.empty() || !make_folder(run.out_folder, false)) {
        // A new folder: two stations started in the same second each get their own.
        const std::string base = options.out.empty() ? "station-" + local_stamp(run.start_ms) : options.out;
        run.out_folder = base;
        for (int n = 2; !make_folder(run.out_folder, true); ++n) {
            if (n > 100 || !options.out.empty()) {
                std::fprintf(stderr, "brontal-station: cannot make the folder %s\n", base.c_str());
                return exit_nothing_started;
            }
            run.out_folder = base + "-" + std::to_string(n);
        }
    }
    run.events = std::fopen((run.out_folder + "/events.log").c_str(), "ab");
    for (std::size_t i = 0; i < options.slots.size(); ++i) {
        slot_run slot;
        slot.given = options.slots[i];
        slot.view.name = slot.given.name;
        slot.view.port = slot.given.task.port;
        slot.view.key = slot_key_of(i);
        run.slots.push_back(slot);
    }
    catch_interrupts();
    run.terminal = output_is_terminal();
    run.keys = run.terminal && keys_begin();
    run.bell_on = options.bell;
    run.symbols = run.terminal && output_is_unicode() ? glyphs::unicode : glyphs::ascii;
    if (run.terminal) std::fputs("\x1b[H\x1b[2J\x1b[?25l", stdout);
    event(run, "line mode started with " + std::to_string(run.slots.size()) + " slots; logs in " + run.out_folder);

    std::vector<watched_port> ports(run.slots.size());
    for (std::size_t i = 0; i < run.slots.size(); ++i) ports[i].port = run.slots[i].given.task.port;
    key_reader reader;
    child_output sink;
    sink.run = &run;
    bool told = false;
    bool insisted = false;
    std::int64_t stopped_at = 0;
    std::vector<child> children;
    for (;;) {
        if (interrupt_requested()) run.stopping = true;
        if (told && !insisted && now_ms() - stopped_at > insist_ms) {
            // An interrupt that did not get through is pressed home, as in a batch.
            insisted = true;
            for (const slot_run& slot : run.slots) interrupt_child(slot.update.process, true);
        }
        if (run.stopping && !told) {
            told = true;
            stopped_at = now_ms();
            run.dirty = true;
            event(run, "stopping");
            for (const slot_run& slot : run.slots) interrupt_child(slot.update.process, false);
        }
        const bool running = std::any_of(run.slots.begin(), run.slots.end(), [](const slot_run& slot) {
            return slot.view.watch.state == slot_state::running;
        });
        if (run.stopping && !running) break;
        const std::int64_t now = now_ms();
        watch_ports(run, ports, now, options.settle_ms);
        if (run.keys) take_keys(run, reader, now);
        children.clear();
        sink.owners.clear();
        for (std::size_t i = 0; i < run.slots.size(); ++i) {
            if (run.slots[i].view.watch.state != slot_state::running) continue;
            children.push_back(run.slots[i].update.process);
            sink.owners.push_back(i);
        }
        read_children(children, poll_ms, sink);
        for (std::size_t k = 0; k < children.size(); ++k) {
            slot_run& slot = run.slots[sink.owners[k]];
            slot.update.process = children[k];
            int code = -1;
            int signal = 0;
            if (slot.update.result == outcome::failed || child_ended(slot.update.process, code, signal))
                finish_unit(run, slot, code, signal);
        }
        ring_bells(run);
        paint(run, reader, false);
    }
    paint(run, reader, true);
    keys_end();
    if (run.terminal) std::fputs("\x1b[?25h", stdout);
    event(run, "line mode stopped");
    print_summary(run);
    if (run.events != nullptr) std::fclose(run.events);
    return run.interrupted_any ? exit_interrupted : exit_all_done;
}

}  // namespace station::line
